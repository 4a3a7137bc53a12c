#pragma once

#include "KalvoCompanion/calls/CallWindowWiring.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/lists/CompanionMenuViewModel.h"
#include "KalvoCompanion/lists/MentorRowAction.h"
#include "KalvoCompanion/shell/AppDelegateServices.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"
#include "KalvoCompanion/window/views/ProgressIndicatorStyle.h"
#include "MentorLiveSession.h"
#include "MentorWindowEnvironment.h"
#include "platform/core/Async.h"
#include "platform/core/Failure.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

namespace kalvo {

// The companion window's view controller as the program runs it: its activity decides the
// panel, sleep prevention, presence, ring tones and analytics; it starts and stops the
// companion's voice sessions through the session socket and the content view's live session.
// It owns the panel's buttons and navigation controllers, which every panel of the program
// shows, and performs what their buttons and arrows ask. Main thread only.
class LiveMentorViewController : public MentorViewController,
                                 public CallWindowHost,
                                 public MentorButtonsHandler,
                                 public MentorNavigationHandler {
public:
    // The menu model through which the status-bar menu, the title bar and the panel follow the
    // activity and set the user's presence.
    class MentorMenuDataProvider : public CompanionMenuDataProvider {
    public:
        MentorMenuDataProvider(MentorWindowEnvironment& environment, Activity activity);
        platform::Published<Activity> publishedActivity { Activity::idle };
        // The user picked a presence in the status menu.
        void updateStatus(PresenceStatus status) override;
        UserStatusHandler& userStatusHandler() override;

        platform::Subscription subscribeActivity(std::function<void(Activity)> callback) override;
        Activity activity() const override;

    private:
        MentorWindowEnvironment& m_environment;
    };

    // With a view and a content view (which owns the live session).
    explicit LiveMentorViewController(std::shared_ptr<MentorWindowEnvironment> environment,
        std::unique_ptr<MentorLiveSession> session, QObject* parent = nullptr);
    // Without views: `session` is owned elsewhere and outlives the controller.
    LiveMentorViewController(
        std::shared_ptr<MentorWindowEnvironment> environment, MentorLiveSession* session, QObject* parent = nullptr);
    ~LiveMentorViewController() override;

    QWidget* view() const override { return m_view; }
    MentorContentView* contentView() const override { return m_contentView; }
    Activity activity() const override { return m_activity; }
    CompanionNavigationController* navigationController() const override { return m_navigationController.get(); }
    CompanionButtonsController* buttonsController() const override { return m_buttonsController.get(); }
    // The attachment popover's canvas entry.
    platform::Published<bool> isCanvasEnabled { true };
    bool isEmbedded() const override { return m_isEmbedded; }
    // Set while the 3D display window hosts the controller.
    void setEmbedded(bool embedded) { m_isEmbedded = embedded; }

    static bool isSessionActivity(Activity activity)
    {
        return isCallActivity(activity) || activity == Activity::talkingToMentor;
    }
    static QString toString(Activity activity);
    static Activity activityFor(CallState state);

    MentorWindowEnvironment& environment() const { return *m_environment; }
    MentorLiveSession* liveSession() const { return m_session; }
    // Shared with the title bar, the status-bar menu and every panel's status menu.
    const std::shared_ptr<MentorMenuDataProvider>& menuDataProvider() const { return m_menuDataProvider; }
    const std::optional<UserInfoModel>& activeUser() const { return m_activeUser; }
    const std::optional<QDateTime>& currentCallStartTime() const { return m_currentCallStartTime; }
    SessionSocketIOClient* sessionSocket() const { return m_sessionSocket.get(); }
    bool isSessionSocketLoopRunning() const { return m_sessionSocketConnectionTask.isRunning(); }

    // The companion shown in the content view.
    MentorInfoRef mentor() const;

    // Activity.
    virtual void setActivity(Activity activity);
    void updatePanelModes(const std::optional<UserInfoModel>& userInfo);
    void updateActiveUser(const MentorInfoRef& mentor);
    void stopSession(StopReason reason);
    void resetMicrophoneMute();
    void handleEndButton() override;
    void idleModeDidChange(bool isIdleModeActive);
    QCoro::Task<> queueShownMentorDownloadIfNeeded();

    // Actions and reactions.
    void startCompanionSession(QWidget* sender = nullptr) override;
    void handleCallStateChange(CallState state);
    void setMicrophoneMuted(bool muted) override;
    void toggleMicrophoneMute();
    void syncMuteSelection();
    // Puts the companion on screen, sliding when animated and a direction is set; `playerView`
    // is a player to take over (the radial menu's), else a new one is made. A companion made
    // current from anywhere ends a running voice session first.
    void showMentor(const MentorInfoRef& mentor, bool animated = false, AvatarPlayerView* playerView = nullptr);
    void installPlayerView(AvatarPlayerView* playerView);
    // The shown companion's files are about to go (it is downloaded anew): its session ends and
    // the window lets go of it, so the fresh record is shown when it becomes current.
    void detachShownMentor();
    // -1 or +1: where the new companion comes from.
    int slideDirection(const MentorInfoRef& from, const MentorInfoRef& to) const;

    // The radial menu took a bubble: the central avatar is handed over to become a bubble.
    struct RadialHandOver {
        AvatarPlayerView* playerView = nullptr;
        MentorInfoRef mentor;
        std::optional<PresenceStatus> userStatus;
        qreal contentSize = 0;
    };
    std::optional<RadialHandOver> makeRadialMenuItemForCurrentMentor(
        const MentorInfoRef& selecting, int64_t numberOfItems);
    // round(72 - 10^(1 - 0.035 (n - 8)) (n - 8)) points for n slots.
    static qreal radialBubbleContentSize(int64_t numberOfItems);

    // A companion row's action (contacts window), or a call action by companion id.
    struct MentorRowAction {
        enum class Kind { callMentor, callRealUser, link, favorite };
        Kind kind = Kind::callMentor;
        MentorInfoRef mentor;
    };
    void performMentorAction(const MentorRowAction& action);
    void performCallAction(const QString& mentorID, bool callRealUser);
    // The download queue finished a companion: it is installed, and a postponed session for it
    // starts now.
    void downloadDidFinish(const MentorInfoRef& mentor);

    // Downloads of the shown companion: the progress overlay, the preview, the finished companion.
    struct ProgressIndicatorModel {
        platform::Published<std::optional<double>> progress;
        platform::Published<std::optional<QImage>> icon;
        platform::Published<ProgressIndicatorMode> mode { ProgressIndicatorMode::expanded() };
    };
    struct DownloadOverlayModel {
        platform::Published<std::optional<QImage>> icon;
        platform::Published<std::optional<QString>> name;
    };
    ProgressIndicatorModel& progressIndicator() { return m_progressIndicator; }
    DownloadOverlayModel& downloadOverlay() { return m_downloadOverlay; }
    bool isProgressIndicatorAttached() const { return m_isProgressIndicatorAttached; }
    bool isDownloadOverlayAttached() const { return m_isDownloadOverlayAttached; }
    platform::Published<bool> forcedlyShowContainerInfo { false };
    void startObservingDownloads();
    QCoro::Task<> updateDownloadOverlay();
    void showDownloadProgress();
    void hideDownloadProgress();
    void downloadStateChanged(const MentorDownloadManager::DownloadState& state, const MentorInfoRef& mentor,
        const std::shared_ptr<RBProgress>& progress);
    void selectMostRecentValidMentor();
    // The progress overlay follows the window's mode (the 3D display's with its generation).
    void updateProgressIndicatorMode(WindowMode mode);
    // The application's icon, as the progress overlay shows it.
    static std::optional<QImage> appIcon();
    const std::optional<MentorRowAction>& postponedMentorAction() const { return m_postponedMentorAction; }

    // Navigation between the cached companions.
    void showNextCompanion() override;
    void showPreviousCompanion() override;
    void selectMentor(int shortcutIndex);
    bool isMentorChangeAnimationInProgress = false;

    // Session socket.
    void connectSessionSocket(const MentorInfoRef& mentor);
    void forwardTranscript(
        const QString& text, SessionSocketIOClient::ScriptUpdate::Role role, const QString& mentorId);
    void observeLiveClientStatus();
    void updateShareScreenAvailability();
    void handleCanvasGenerationStateChange(bool isGenerating);

    // Files for discussion, connection errors, screen sharing.
    enum class Failure { unsupportedUploadFileType, unableToConvertImage };
    using FailureError = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);
    void uploadFileForDiscussion(const QString& path);
    // A JPEG copy in a fresh temporary folder; throws FailureError or platform::ErrorException.
    static QString convertImageToJPEG(const QString& path);
    void showFileUploadError(std::exception_ptr error);
    void showConnectionError(std::exception_ptr error);
    QCoro::Task<> contentCaptureDidStart();
    // May be called on any thread.
    void contentCaptureDidStop();
    ContentCaptureManager* contentCaptureManager() const { return m_contentCaptureManager.get(); }
    // Stops the current screen capture, if any, and forgets it.
    void stopContentCapture();

    // Loading the view: the presence handler, the subscriptions, a companion handed over by a
    // deep link, the call wiring, the gestures and, one second later, the presence announcement.
    void viewDidLoad();
    void bindPublishers();
    void handleCurrentMentorChange(const MentorInfoRef& mentor);
    void handleDeeplinkNotification();
    void handleSignallingStatusChange(WebRTCSocketClient::Status status);
    void handleLocalVideoChange(bool isLocalVideoEnabled);
    void handleRemoteVideoStateChange(WebRTCManager::MediaStatus::State state);
    void handleRemoteAudioStateChange(WebRTCManager::MediaStatus::State state);
    void handleOwnStatusChange(WebRTCSocketClient::User::Status status);
    void handleRemoteStatusesChange(const WebRTCSocketClient::StatusMap& statuses);
    void handleDepthEffectLevelChange(double level);
    // The camera button is selected while the call's own camera is off.
    void updateCameraSelection();
    bool isLoaded() const { return m_isLoaded; }

    // The panel's other handler requirements.
    void closeAttachmentsPopover() override;
    void showAttachments(QWidget* sender) override;
    void messageButtonClicked() override { }
    void setCallMicrophoneMuted(bool muted) override;
    // Stops the running screen capture, else starts one; the button's state is not needed.
    void toggleScreenSharing(bool isOn = true) override;
    void toggleCallCamera() override;
    void shareCameraButtonClicked() override { }
    void callCompanionOwner(QWidget* sender = nullptr) override;
    void showContacts(QWidget* sender = nullptr) override;

    // Hot keys: the key codes are those of the ANSI keyboard; `key` and `qtModifiers()` are the
    // same keys for a registrar working with Qt key names (command is the Super key).
    enum ShortcutModifier { control = 1, option = 2, command = 4 };
    struct GlobalShortcut {
        const char* name;
        int keyCode;
        int modifiers; // ShortcutModifier flags
        Qt::Key key;
        std::function<void(LiveMentorViewController&)> action;
        Qt::KeyboardModifiers qtModifiers() const;
    };
    static const std::vector<GlobalShortcut>& globalShortcuts();
    // Runs the action of the shortcut with the key code and modifiers; false when none matches.
    bool performShortcut(int keyCode, int modifiers);

    // Window dragging and the double click (the view's mouse events go through these).
    enum class GesturePhase { began, changed, ended, cancelled };
    void handlePanGesture(GesturePhase phase, const QPointF& locationInWindow);
    void handleDoubleClickGesture();
    bool gestureRecognizerShouldBegin(const QPoint& locationInView) const;
    const std::optional<QPointF>& initialMouseLocation() const { return m_initialMouseLocation; }

    // The call wiring's host.
    std::optional<QString> shownCompanionOwnerID() const override;
    void applyRemoteAudioAvatarMode() override;
    void updateAvatarRenderingMode() override;
    void setAvatarRegularRendering() override;
    void appendAvatarAudio(const platform::PcmBuffer& buffer) override;
    // Shows the application icon over the avatar (a caller's voice without frames to move).
    void showAppIconOverAvatar();
    void toggleRemoteAudioAvatarMode();
    bool animatesAvatarWithRemoteAudio() const;
    CallWindowWiring* callWiring() const { return m_callWiring.get(); }
    // Depth rendering is wanted only in the 3D mode with the 3D view enabled and a v1 accessory.
    static RenderingMode wantedRenderingMode(
        bool isVeyraModeActive, bool isViewMode3DEnabled, std::optional<VeyraDevice::Version> firstDevice);

    static constexpr const char* sleepPreventionReason = "On a call session";
    static constexpr int canvasUnlockDelayMs = 3000;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void announcePresenceAfterLoad();
    void setUpPanelControllers();
    QWidget* makeStatusProfileButton();
    void setUpContentCapture();
    void forwardRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses);
    void veyraModeDidChange(bool isActive);
    void viewMode3DDidChange(bool isEnabled);
    template <class T, class Handler> void follow(const MentorWindowSource<T>& source, Handler handler);
    void activityDidChange();
    void enterActivity(Activity old, Activity current);
    void bindLiveSessionCallbacks();
    QCoro::Task<> runSessionSocket(platform::CancelToken token, MentorInfoRef mentor);
    void showDisconnectedAlert(const QString& informativeText, const MentorInfoRef& mentor);
    void reconnectSession(const MentorInfoRef& mentor);
    void runDetached(QCoro::Task<> task);
    QCoro::Task<> runUpload(QString path, MentorInfoRef mentor);
    QCoro::Task<> stopSendingVideo();
    void performAction(const MentorRowAction& action, const MentorInfoRef& mentor);
    QCoro::Task<> fetchAndPerform(MentorRowAction action, QString mentorID);
    bool canNavigate() const;
    void selectCachedMentor(int offset, AnimationDirection direction);
    std::optional<MentorRowAction> m_postponedMentorAction;
    platform::TaskHandle m_lookupTask;

    std::shared_ptr<MentorWindowEnvironment> m_environment;
    QPointer<QWidget> m_view;
    QPointer<LiveMentorContentView> m_contentView;
    MentorLiveSession* m_session = nullptr;
    bool m_isEmbedded = false;
    Activity m_activity = Activity::idle;
    std::unique_ptr<CompanionButtonsController> m_buttonsController;
    std::unique_ptr<CompanionNavigationController> m_navigationController;
    std::shared_ptr<MentorMenuDataProvider> m_menuDataProvider;
    std::optional<UserInfoModel> m_activeUser;
    std::optional<QDateTime> m_currentCallStartTime;
    std::unique_ptr<SessionSocketIOClient> m_sessionSocket;
    platform::TaskHandle m_sessionSocketConnectionTask;
    platform::TaskHandle m_interruptTask;
    platform::Subscription m_apiClientSubscriber;
    QTimer m_canvasButtonUnlockTimer;
    platform::Logger m_logger { "MentorViewController" };
    void stopObservingDownloads();
    void detachDownloadOverlay();
    void finishDownload(const MentorInfoRef& record);
    void failDownload(std::exception_ptr error, const MentorInfoRef& mentor);
    AvatarPlayback* player() const { return m_session ? m_session->playerView : nullptr; }
    class DownloadListener;
    class CaptureDelegate;
    std::shared_ptr<ContentCaptureManager> m_contentCaptureManager;
    std::shared_ptr<CaptureDelegate> m_captureDelegate;
    std::shared_ptr<DownloadListener> m_downloadListener;
    ProgressIndicatorModel m_progressIndicator;
    DownloadOverlayModel m_downloadOverlay;
    bool m_isProgressIndicatorAttached = false;
    bool m_isDownloadOverlayAttached = false;
    bool m_isVeyraModeActive = false;
    bool m_isViewMode3DEnabled = false;
    bool m_isLoaded = false;
    std::vector<platform::Subscription> m_observableSubscribers;
    std::unique_ptr<CallWindowWiring> m_callWiring;
    bool m_animatesAvatarWithRemoteAudio = false;
    std::optional<QPointF> m_initialMouseLocation;
    bool m_isPanning = false;
    int m_runningUploads = 0;
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo
