#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"
#include "KalvoCompanion/calls/WebRTCManager.h"
#include "KalvoCompanion/capture/ContentCaptureManager.h"
#include "KalvoCompanion/catalog/MentorDownloadManager.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "KalvoCompanion/interfaces/MentorContentView.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/lists/CompanionMenuView.h"
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Error.h"
#include "platform/core/Published.h"

#include <QDateTime>
#include <QImage>
#include <QPointF>
#include <QString>
#include <QUrl>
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

// A published value to follow: subscribing delivers the current value, then every change.
template <class T> using MentorWindowSource = std::function<platform::Subscription(std::function<void(const T&)>)>;

// Follows anything with a Published-like subscribe (Published, SettingsProperty).
template <class Publisher> auto followSource(Publisher& publisher)
{
    return [&publisher](auto callback) { return publisher.subscribe(std::move(callback)); };
}

// The published state of the shared services that the companion window follows. A source left
// empty is not followed.
struct MentorWindowSources {
    MentorWindowSource<MentorInfoRef> currentMentor;
    MentorWindowSource<bool> isIdleModeActive;
    MentorWindowSource<WebRTCSocketClient::User::Status> ownStatus;
    MentorWindowSource<WebRTCSocketClient::StatusMap> remoteStatuses;
    MentorWindowSource<bool> isVeyraModeActive;
    MentorWindowSource<bool> isViewMode3DEnabled;
    MentorWindowSource<double> depthEffectLevel;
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

    // The window's screen capture; none where the screen cannot be captured.
    virtual std::shared_ptr<ContentCaptureManager> makeContentCaptureManager() { return nullptr; }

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

    // Puts the companion in the download-and-prepare queue, at its head with `prioritize`.
    virtual void queueDownload(const MentorInfoRef&, bool /*prioritize*/) { }
    // The download queue's events reach the listener (held weakly) from now on.
    virtual void addDownloadListener(const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>&) { }
    virtual void removeDownloadListener(const MentorDownloadManager::DownloadProgressListener*) { }
    // The ids of the user's favourite companions; none when they cannot be fetched.
    virtual QCoro::Task<std::optional<QStringList>> favoriteCompanionIdentifiers() { co_return std::nullopt; }
    // The companion's preview picture (downloaded into the file cache first); none on failure.
    virtual QCoro::Task<std::optional<QImage>> previewImage(QUrl url)
    {
        Q_UNUSED(url);
        co_return std::nullopt;
    }
    // The overlays over the avatar while the shown companion downloads and prepares: the
    // companion's picture and name (attached first, so it lies under the gauge) and the gauge.
    virtual void attachProgressIndicator() { }
    virtual void detachProgressIndicator() { }
    virtual void attachDownloadOverlay() { }
    virtual void detachDownloadOverlay() { }
    // The name box, shown for a few seconds.
    virtual void showContainerInfoTemporarily() { }
    virtual void setRadialMenuActiveMentor(const MentorInfoRef&) { }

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
    // A new, unconnected session socket for the signed-in user.
    virtual std::unique_ptr<SessionSocketIOClient> makeSessionSocket() { return nullptr; }
    virtual std::optional<QString> signedInUserId() const { return std::nullopt; }

    virtual QDateTime now() const { return QDateTime::currentDateTimeUtc(); }

    // What the window follows; the call manager is the window's own (none without calls).
    virtual MentorWindowSources sources() { return {}; }
    virtual WebRTCManager* rtcManager() { return nullptr; }
    // Starts the presence handler with the call manager as its provider (once).
    virtual void startPresence() { }
    // Sets the statuses given; the others stay.
    virtual void updateRemoteStatuses(const WebRTCSocketClient::StatusMap&) { }
    // Follows the owners of the favourite companions; failures are ignored.
    virtual void subscribeToFavoriteStatuses() { }

    // Companions handed over by a deep link: the first one is made current and the list emptied.
    virtual bool hasExternalMentors() const { return false; }
    virtual void selectFirstExternalMentor() { }

    // The call's video output, while a call shows one.
    virtual bool hasCallOutputView() const { return false; }
    virtual void setLocalVideoHidden(bool) { }
    virtual void setRemoteVideoHidden(bool) { }
    // The call's own camera on or off (a call must be running).
    virtual void toggleLocalVideo() { }
    // The call's own microphone: the peer connection's audio tracks and the media status.
    virtual void setCallMicrophoneEnabled(bool) { }

    virtual void setRemoteAudioDisabledIcon(bool /*displays*/, WindowMode) { }

    // Depth rendering of the avatar: the first connected accessory's generation (none without
    // one), and the avatar player's depth pipeline requested.
    virtual std::optional<VeyraDevice::Version> firstVeyraDeviceVersion() const { return std::nullopt; }
    virtual void prepareAvatarDepthPipeline() { }

    // The companion window's remembered origin ("CircularWindowLastPosition").
    virtual void storeWindowPosition(const QPointF&) { }
    // Compact and expanded window, as a double click asks.
    virtual void toggleWindowMode() { }
    // True where the panel's buttons and arrows take the pointer (view coordinates).
    virtual bool isPanelInteractive(const QPoint&) const { return false; }
    virtual void showContactsWindow() { }
    // The status and profile menu: the window manager's state it shows, and its rows that reach
    // the window manager and the application's delegate.
    virtual CompanionMenuViewModel::Dependencies companionMenuState() = 0;
    virtual CompanionMenuActions companionMenuActions() = 0;
    // The attachments popover of the panel's plus button, above `anchor`, with the entries the
    // activity allows (both without one).
    virtual void showAttachmentsPopover(QWidget* /*anchor*/, std::optional<MentorViewController::Activity> /*activity*/)
    {
    }
    virtual void closeAttachmentsPopover() { }
};

} // namespace kalvo
