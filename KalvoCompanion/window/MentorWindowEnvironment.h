#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Error.h"

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// A person's presence as the call service knows it.
using PresenceStatus = signalling::UserStatus;
// "Available", "Offline", "Away", "Busy".
QString presenceLabel(PresenceStatus status);

// The call manager's state.
enum class CallState { idle, calling, negotiating, connected, terminating, failed };
// How the incoming-call window ends.
enum class IncomingCallResult { accept, decline, timeout, declinedByRemote };

// The layout of the companion panel.
struct PanelMode {
    enum class Kind { initial, mentorSession, webRTCCall };
    Kind kind = Kind::initial;
    bool isRealUser = false; // initial only
    bool operator==(const PanelMode&) const = default;
};

// The services of the rest of the program that the companion window's controller drives: presence,
// sleep prevention, idle mode, capture, calls, sounds, analytics, the panel and the radial menu.
// The program fills it in with the real services; every operation runs on the main thread and
// defaults to doing nothing, so a stand-in overrides only what it watches.
class MentorWindowEnvironment {
public:
    virtual ~MentorWindowEnvironment() = default;

    // Sets the user's own status and publishes it in a task; a failed publication is ignored.
    virtual void setOwnStatus(PresenceStatus) { }
    // The presence of a companion's owner by user id ("Unknown" for none).
    virtual std::optional<PresenceStatus> remoteStatus(const QString&) const { return std::nullopt; }

    virtual void enableSleepPrevention(const QString&) { }
    virtual void disableSleepPrevention() { }

    virtual void startIdleObserver() { }
    virtual void stopIdleObserver() { }
    virtual void stopIdleTimer(bool /*deactivatingIdleMode*/) { }
    virtual void restartIdleTimer() { }
    virtual void setIdleModeActive(bool) { }

    // Stops the current screen or camera capture, if any, and forgets it.
    virtual void stopContentCapture() { }

    virtual bool isHoveringOverRelevantView() const { return false; }
    virtual void showRadialMenu() { }
    virtual void hideRadialMenu() { }

    virtual bool isCaller() const { return false; }
    virtual CallState callState() const { return CallState::idle; }
    virtual void endCall() { }
    virtual void closeIncomingCallWindow(IncomingCallResult) { }
    virtual void attachCallOutputView() { }
    // Removes the call's video output; false when there was none.
    virtual bool detachCallOutputView() { return false; }
    virtual void startRingbackSound() { }
    virtual void stopRingbackSound() { }
    virtual bool isRingbackSoundActive() const { return false; }
    virtual void startIncomingCallSound() { }
    virtual bool isIncomingCallSoundActive() const { return false; }
    virtual void requestUserAttention() { }

    // An analytics event by its name, with the companion's properties and a duration when given.
    virtual void recordEvent(
        const QString& /*name*/, const MentorInfoRef& /*companion*/, std::optional<qint64> /*durationSeconds*/)
    {
    }

    virtual void deminiaturizeWindow() { }

    virtual void setPanelMode(const PanelMode&) { }
    virtual void showUserInfo(const UserInfoModel&) { }

    // Puts the companion at the head of the download-and-prepare queue.
    virtual void queueDownload(const MentorInfoRef&) { }

    // Presents an alert for the companion window; the completion gets the modal response.
    virtual void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion)
    {
        Q_UNUSED(alert);
        Q_UNUSED(force);
        if (completion)
            completion(alertFirstButtonReturn);
    }

    // The companion store: the current companion, the cached ones in their stored order.
    virtual MentorInfoRef currentMentor() const { return nullptr; }
    virtual MentorInfoList cachedMentors() const { return {}; }
    // Makes the companion current (stamped, saved, published).
    virtual void setCurrentMentor(const MentorInfoRef&) { }
    // Fetches a companion by id from the backend.
    virtual QCoro::Task<MentorInfoRef> fetchMentor(QString id)
    {
        throw platform::ErrorException({ QStringLiteral("MentorAPIManager"), 0, QStringLiteral("No backend: ") + id });
        co_return MentorInfoRef();
    }
    // Calls the person behind the companion.
    virtual void startCall(const MentorInfoRef&) { }
    virtual bool isRadialMenuHidden() const { return true; }

    // Uploads a JPEG, PNG or PDF file for the signed-in user; returns the upload's id.
    virtual QCoro::Task<QString> uploadFile(QString path, platform::CancelToken token)
    {
        Q_UNUSED(path);
        Q_UNUSED(token);
        throw platform::ErrorException({ QStringLiteral("MentorAPIManager"), 0, QStringLiteral("No upload service") });
        co_return QString();
    }
    // The spinners on the panel's plus buttons while a file uploads.
    virtual void startUploadSpinners() { }
    virtual void stopUploadSpinners() { }

    // A new, unconnected session socket for the signed-in user.
    virtual std::unique_ptr<SessionSocketIOClient> makeSessionSocket() { return nullptr; }
    virtual std::optional<QString> signedInUserId() const { return std::nullopt; }

    virtual QDateTime now() const { return QDateTime::currentDateTimeUtc(); }
};

} // namespace kalvo
