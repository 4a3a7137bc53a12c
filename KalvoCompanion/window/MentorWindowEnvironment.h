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
// The program fills it in with the real services; every operation runs on the main thread. All
// are pure, so an implementation that forgets one does not compile.
class MentorWindowEnvironment {
public:
    virtual ~MentorWindowEnvironment() = default;

    // Sets the user's own status and publishes it in a task; a failed publication is ignored.
    virtual void setOwnStatus(PresenceStatus status) = 0;
    // The presence of a companion's owner by user id ("Unknown" for none).
    virtual std::optional<PresenceStatus> remoteStatus(const QString& userId) const = 0;

    virtual void enableSleepPrevention(const QString& reason) = 0;
    virtual void disableSleepPrevention() = 0;

    virtual void startIdleObserver() = 0;
    virtual void stopIdleObserver() = 0;
    virtual void stopIdleTimer(bool deactivatingIdleMode) = 0;
    virtual void restartIdleTimer() = 0;
    virtual void setIdleModeActive(bool active) = 0;

    // The window's screen capture; none where the screen cannot be captured.
    virtual std::shared_ptr<ContentCaptureManager> makeContentCaptureManager() = 0;

    virtual bool isHoveringOverRelevantView() const = 0;
    virtual void showRadialMenu() = 0;
    virtual void hideRadialMenu() = 0;

    virtual bool isCaller() const = 0;
    virtual CallState callState() const = 0;
    virtual void endCall() = 0;
    virtual void closeIncomingCallWindow(IncomingCallResult result) = 0;
    virtual void attachCallOutputView() = 0;
    // Removes the call's video output; false when there was none.
    virtual bool detachCallOutputView() = 0;
    virtual void startRingbackSound() = 0;
    virtual void stopRingbackSound() = 0;
    virtual bool isRingbackSoundActive() const = 0;
    virtual void startIncomingCallSound() = 0;
    virtual bool isIncomingCallSoundActive() const = 0;
    virtual void requestUserAttention() = 0;

    // An analytics event by its name, with the companion's properties and a duration when given.
    virtual void recordEvent(const QString& name, const MentorInfoRef& companion, std::optional<qint64> durationSeconds)
        = 0;

    virtual void deminiaturizeWindow() = 0;

    // Puts the companion in the download-and-prepare queue, at its head with `prioritize`.
    virtual void queueDownload(const MentorInfoRef& mentor, bool prioritize) = 0;
    // The download queue's events reach the listener (held weakly) from now on.
    virtual void addDownloadListener(const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>& listener)
        = 0;
    virtual void removeDownloadListener(const MentorDownloadManager::DownloadProgressListener* listener) = 0;
    // The ids of the user's favourite companions; none when they cannot be fetched.
    virtual QCoro::Task<std::optional<QStringList>> favoriteCompanionIdentifiers() = 0;
    // The companion's preview picture (downloaded into the file cache first); none on failure.
    virtual QCoro::Task<std::optional<QImage>> previewImage(QUrl url) = 0;
    // The overlays over the avatar while the shown companion downloads and prepares: the
    // companion's picture and name (attached first, so it lies under the gauge) and the gauge.
    virtual void attachProgressIndicator() = 0;
    virtual void detachProgressIndicator() = 0;
    virtual void attachDownloadOverlay() = 0;
    virtual void detachDownloadOverlay() = 0;
    // The name box, shown for a few seconds.
    virtual void showContainerInfoTemporarily() = 0;
    virtual void setRadialMenuActiveMentor(const MentorInfoRef& mentor) = 0;

    // Presents an alert for the companion window; the completion gets the modal response.
    virtual void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion) = 0;

    // The companion store: the current companion, the cached ones in their stored order.
    virtual MentorInfoRef currentMentor() const = 0;
    virtual MentorInfoList cachedMentors() const = 0;
    // Makes the companion current (stamped, saved, published).
    virtual void setCurrentMentor(const MentorInfoRef& mentor) = 0;
    // Fetches a companion by id from the backend.
    virtual QCoro::Task<MentorInfoRef> fetchMentor(QString id) = 0;
    // Calls the person behind the companion.
    virtual void startCall(const MentorInfoRef& mentor) = 0;
    virtual bool isRadialMenuHidden() const = 0;

    // Uploads a JPEG, PNG or PDF file for the signed-in user; returns the upload's id.
    virtual QCoro::Task<QString> uploadFile(QString path, platform::CancelToken token) = 0;
    // A new, unconnected session socket for the signed-in user.
    virtual std::unique_ptr<SessionSocketIOClient> makeSessionSocket() = 0;
    virtual std::optional<QString> signedInUserId() const = 0;

    virtual QDateTime now() const = 0;

    // What the window follows; the call manager is the window's own (none without calls).
    virtual MentorWindowSources sources() = 0;
    virtual WebRTCManager* rtcManager() = 0;
    // Starts the presence handler with the call manager as its provider (once).
    virtual void startPresence() = 0;
    // Sets the statuses given; the others stay.
    virtual void updateRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses) = 0;
    // Follows the owners of the favourite companions; failures are ignored.
    virtual void subscribeToFavoriteStatuses() = 0;

    // Companions handed over by a deep link: the first one is made current and the list emptied.
    virtual bool hasExternalMentors() const = 0;
    virtual void selectFirstExternalMentor() = 0;

    // The call's video output, while a call shows one.
    virtual bool hasCallOutputView() const = 0;
    virtual void setLocalVideoHidden(bool hidden) = 0;
    virtual void setRemoteVideoHidden(bool hidden) = 0;
    // The call's own camera on or off (a call must be running).
    virtual void toggleLocalVideo() = 0;
    // The call's own microphone: the peer connection's audio tracks and the media status.
    virtual void setCallMicrophoneEnabled(bool enabled) = 0;

    virtual void setRemoteAudioDisabledIcon(bool displays, WindowMode mode) = 0;

    // Depth rendering of the avatar: the first connected accessory's generation (none without
    // one), and the avatar player's depth pipeline requested.
    virtual std::optional<VeyraDevice::Version> firstVeyraDeviceVersion() const = 0;
    virtual void prepareAvatarDepthPipeline() = 0;

    // The companion window's remembered origin ("CircularWindowLastPosition").
    virtual void storeWindowPosition(const QPointF& origin) = 0;
    // Compact and expanded window, as a double click asks.
    virtual void toggleWindowMode() = 0;
    // True where the panel's buttons and arrows take the pointer (view coordinates).
    virtual bool isPanelInteractive(const QPoint& point) const = 0;
    virtual void showContactsWindow() = 0;
    // The status and profile menu: the window manager's state it shows, and its rows that reach
    // the window manager and the application's delegate.
    virtual CompanionMenuViewModel::Dependencies companionMenuState() = 0;
    virtual CompanionMenuActions companionMenuActions() = 0;
    // The attachments popover of the panel's plus button, above `anchor`, with the entries the
    // activity allows (both without one).
    virtual void showAttachmentsPopover(QWidget* anchor, std::optional<MentorViewController::Activity> activity) = 0;
    virtual void closeAttachmentsPopover() = 0;
};

} // namespace kalvo
