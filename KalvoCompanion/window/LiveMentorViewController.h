#pragma once

#include "KalvoCompanion/shell/AppDelegateServices.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/MentorViewController.h"
#include "MentorLiveSession.h"
#include "MentorWindowEnvironment.h"
#include "platform/core/Async.h"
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
// Main thread only.
class LiveMentorViewController : public MentorViewController {
public:
    // The menu model through which the status-bar menu, the title bar and the panel follow the
    // activity and set the user's presence.
    class MentorMenuDataProvider : public MentorMenuDataProviderInterface {
    public:
        MentorMenuDataProvider(MentorWindowEnvironment& environment, Activity activity);
        platform::Published<Activity> publishedActivity { Activity::idle };
        // The user picked a presence in the status menu.
        void updateStatus(PresenceStatus status);

        platform::Subscription subscribeActivity(std::function<void(MentorActivity)> callback) override;
        MentorActivity activity() const override;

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
    QObject* navigationController() const override { return nullptr; }
    QObject* buttonsController() const override { return nullptr; }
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
    CompanionButtonsState& buttonsState() { return m_buttons; }
    MentorMenuDataProvider* menuDataProvider() const { return m_menuDataProvider.get(); }
    const std::optional<UserInfoModel>& activeUser() const { return m_activeUser; }
    const std::optional<QDateTime>& currentCallStartTime() const { return m_currentCallStartTime; }
    SessionSocketIOClient* sessionSocket() const { return m_sessionSocket.get(); }
    bool isSessionSocketLoopRunning() const { return m_sessionSocketConnectionTask.isRunning(); }
    // The attachment popover's canvas entry.
    platform::Published<bool> isCanvasEnabled { true };

    // The companion shown in the content view.
    MentorInfoRef mentor() const;

    // Activity.
    virtual void setActivity(Activity activity);
    void updatePanelModes(const std::optional<UserInfoModel>& userInfo);
    void updateActiveUser(const MentorInfoRef& mentor);
    void stopSession(StopReason reason);
    void resetMicrophoneMute();
    void handleEndButton();
    void idleModeDidChange(bool isIdleModeActive);
    void queueShownMentorDownloadIfNeeded();

    // Actions and reactions.
    void startCompanionSession();
    void handleCallStateChange(CallState state);
    void setMicrophoneMuted(bool muted);
    void toggleMicrophoneMute();
    void syncMuteSelection();
    // A companion made current from anywhere: shown, and a running session ends first.
    void showMentor(const MentorInfoRef& mentor);

    // A companion row's action (contacts window), or a call action by companion id.
    struct MentorRowAction {
        enum class Kind { callMentor, callRealUser, link, favorite };
        Kind kind = Kind::callMentor;
        MentorInfoRef mentor;
    };
    void performMentorAction(const MentorRowAction& action);
    void performCallAction(const QString& mentorID, bool callRealUser);
    // The download queue finished a companion: a postponed session for it starts now.
    void downloadDidFinish(const MentorInfoRef& mentor);
    const std::optional<MentorRowAction>& postponedMentorAction() const { return m_postponedMentorAction; }

    // Navigation between the cached companions.
    void showNextCompanion();
    void showPreviousCompanion();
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
    class FailureError : public std::exception {
    public:
        explicit FailureError(Failure failure)
            : failure(failure)
        {
        }
        const Failure failure;
        const char* what() const noexcept override;
    };
    void uploadFileForDiscussion(const QString& path);
    // A JPEG copy in a fresh temporary folder; throws FailureError or platform::ErrorException.
    static QString convertImageToJPEG(const QString& path);
    void showFileUploadError(std::exception_ptr error);
    void showConnectionError(std::exception_ptr error);
    QCoro::Task<> contentCaptureDidStart();
    // May be called on any thread.
    void contentCaptureDidStop();

    static constexpr const char* sleepPreventionReason = "On a call session";
    static constexpr int canvasUnlockDelayMs = 3000;

private:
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
    CompanionButtonsState m_buttons;
    std::unique_ptr<MentorMenuDataProvider> m_menuDataProvider;
    std::optional<UserInfoModel> m_activeUser;
    std::optional<QDateTime> m_currentCallStartTime;
    std::unique_ptr<SessionSocketIOClient> m_sessionSocket;
    platform::TaskHandle m_sessionSocketConnectionTask;
    platform::TaskHandle m_interruptTask;
    platform::Subscription m_apiClientSubscriber;
    QTimer m_canvasButtonUnlockTimer;
    platform::Logger m_logger { "MentorViewController" };
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace kalvo
