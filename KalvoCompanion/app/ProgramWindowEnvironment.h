#pragma once

#include "KalvoCompanion/account/backend/BackendServices.h"
#include "KalvoCompanion/calls/IncomingCallController.h"
#include "KalvoCompanion/calls/WebRTCClient.h"
#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "KalvoCompanion/window/LiveSessionServices.h"
#include "KalvoCompanion/window/MentorWindowEnvironment.h"

#include <QPointer>
#include <QWidget>

namespace kalvo {

class AttachmentPopoverManager;
class LiveMentorContentView;
class ProgramCalls;

// The companion window's services as the program runs them: sleep prevention, idle mode,
// presence, analytics, uploads, the session socket of the signed-in user and calls between users.
class ProgramWindowEnvironment : public MentorWindowEnvironment {
public:
    struct Dependencies {
        const CredentialsProvider* credentials = nullptr;
        MentorDownloadQueue* downloads = nullptr;
        // The queue's events reach the window; none without a queue.
        MentorDownloadManager* downloadManager = nullptr;
        // The window manager's state and the connected accessories, when the program has them.
        std::function<platform::Published<bool>*()> isVeyraModeActive;
        std::function<std::vector<VeyraDevice>()> veyraDevices;
        std::function<void()> showContactsWindow;
        // The status and profile menu's state and rows (see MentorWindowEnvironment).
        std::function<CompanionMenuViewModel::Dependencies()> companionMenuState;
        CompanionMenuActions companionMenuActions;
        // Calls: the STUN/TURN servers from the configuration and the signed-in user as caller.
        std::vector<WebRTCClient::IceServer> callIceServers;
        std::function<std::optional<WebRTCSocketClient::User>()> callerInfo;
        // The window manager's incoming-call panel.
        std::function<void(const WebRTCSocketClient::User&, IncomingCallController::ResolveCallHandler)>
            showIncomingCall;
        std::function<void(std::optional<IncomingCallController::Result>)> closeIncomingCallWindow;
    };

    explicit ProgramWindowEnvironment(Dependencies dependencies);

    // The window alerts are presented for.
    void setWindow(QWidget* window) { m_window = window; }
    // The window's calls; they outlive every use through this environment.
    void setCalls(ProgramCalls* calls) { m_calls = calls; }
    // The views the controller's hooks reach: the content view, the download progress overlay
    // and the companion's picture put over its avatar, and the attachments popover.
    void setViews(LiveMentorContentView* contentView, QWidget* progressIndicator, QWidget* downloadOverlay,
        AttachmentPopoverManager* attachments);
    const Dependencies& dependencies() const { return m_dependencies; }

    bool isCaller() const override;
    CallState callState() const override;
    void endCall() override;
    void closeIncomingCallWindow(IncomingCallResult result) override;
    void attachCallOutputView() override;
    bool detachCallOutputView() override;
    void startRingbackSound() override;
    void stopRingbackSound() override;
    bool isRingbackSoundActive() const override;
    void startIncomingCallSound() override;
    bool isIncomingCallSoundActive() const override;
    void requestUserAttention() override;
    void startCall(const MentorInfoRef& mentor) override;
    WebRTCManager* rtcManager() override;
    void startPresence() override;
    bool hasCallOutputView() const override;
    void setLocalVideoHidden(bool hidden) override;
    void setRemoteVideoHidden(bool hidden) override;
    void toggleLocalVideo() override;
    void setCallMicrophoneEnabled(bool enabled) override;
    void setRemoteAudioDisabledIcon(bool displays, WindowMode mode) override;

    void setOwnStatus(PresenceStatus status) override;
    std::optional<PresenceStatus> remoteStatus(const QString& userId) const override;
    void enableSleepPrevention(const QString& reason) override;
    void disableSleepPrevention() override;
    void startIdleObserver() override;
    void stopIdleObserver() override;
    void stopIdleTimer(bool deactivatingIdleMode) override;
    void restartIdleTimer() override;
    void setIdleModeActive(bool active) override;
    void recordEvent(
        const QString& name, const MentorInfoRef& companion, std::optional<qint64> durationSeconds) override;
    void deminiaturizeWindow() override;
    void queueDownload(const MentorInfoRef& mentor, bool prioritize) override;
    void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion) override;
    QCoro::Task<QString> uploadFile(QString path, platform::CancelToken token) override;
    std::unique_ptr<SessionSocketIOClient> makeSessionSocket() override;
    // The user id of the signed-in user, if any.
    std::optional<QString> signedInUserId() const;
    QDateTime now() const override;
    MentorInfoRef currentMentor() const override;
    MentorInfoList cachedMentors() const override;
    void setCurrentMentor(const MentorInfoRef& mentor) override;
    QCoro::Task<MentorInfoRef> fetchMentor(QString id) override;

    MentorWindowSources sources() override;
    std::shared_ptr<ContentCaptureManager> makeContentCaptureManager() override;
    void updateRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses) override;
    void subscribeToFavoriteStatuses() override;
    bool hasExternalMentors() const override;
    void selectFirstExternalMentor() override;
    std::optional<VeyraDevice::Version> firstVeyraDeviceVersion() const override;
    void prepareAvatarDepthPipeline() override;
    void storeWindowPosition(const QPointF& origin) override;
    void showContactsWindow() override;
    CompanionMenuViewModel::Dependencies companionMenuState() override;
    CompanionMenuActions companionMenuActions() override { return m_dependencies.companionMenuActions; }
    void addDownloadListener(const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>& listener) override;
    void removeDownloadListener(const MentorDownloadManager::DownloadProgressListener* listener) override;
    QCoro::Task<std::optional<QStringList>> favoriteCompanionIdentifiers() override;
    QCoro::Task<std::optional<QImage>> previewImage(QUrl url) override;

    bool isHoveringOverRelevantView() const override;
    void showRadialMenu() override;
    void hideRadialMenu() override;
    bool isRadialMenuHidden() const override;
    void setRadialMenuActiveMentor(const MentorInfoRef& mentor) override;
    void attachProgressIndicator() override;
    void detachProgressIndicator() override;
    void attachDownloadOverlay() override;
    void detachDownloadOverlay() override;
    void showContainerInfoTemporarily() override;
    void toggleWindowMode() override;
    bool isPanelInteractive(const QPoint& point) const override;
    void showAttachmentsPopover(QWidget* anchor, std::optional<MentorViewController::Activity> activity) override;
    void closeAttachmentsPopover() override;

    // The live session's services: the product backend, the chat completions, the browser and
    // the text output window.
    static LiveSessionServices liveSessionServices();

private:
    Dependencies m_dependencies;
    QPointer<QWidget> m_window;
    ProgramCalls* m_calls = nullptr;
    QPointer<LiveMentorContentView> m_contentView;
    QPointer<QWidget> m_progressIndicator;
    QPointer<QWidget> m_downloadOverlay;
    QPointer<AttachmentPopoverManager> m_attachments;
};

} // namespace kalvo
