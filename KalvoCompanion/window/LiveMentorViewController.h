#pragma once

#include "ActivityTransitions.h"
#include "CallPanelController.h"
#include "CompanionsController.h"
#include "DownloadsController.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/lists/CompanionMenuViewModel.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"
#include "KeysAndGesturesController.h"
#include "MentorLiveSession.h"
#include "MentorMenuDataProvider.h"
#include "MentorWindowEnvironment.h"
#include "SessionSocketController.h"
#include "SharingController.h"
#include "platform/core/Async.h"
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
#include <type_traits>

namespace kalvo {

// The companion window's view controller as the program runs it: its activity (a table of the
// changes between activities and what each does) decides the panel, sleep prevention, presence,
// ring tones and analytics; it starts and stops the companion's voice sessions. Beside it, and
// owned by it, the features: the shown companion, its downloads, the session socket and
// presence, sharing files and the screen, the call panel, the hot keys and gestures. It owns the
// panel's buttons and navigation controllers, which every panel of the program shows, and hands
// what their buttons and arrows ask to the feature concerned. Main thread only.
class LiveMentorViewController : public MentorViewController,
                                 public MentorButtonsHandler,
                                 public MentorNavigationHandler {
public:
    // The menu model the status-bar menu, the title bar and the panel follow.
    using MentorMenuDataProvider = kalvo::MentorMenuDataProvider;
    using MentorRowAction = CompanionsController::MentorRowAction;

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
    bool isEmbedded() const override { return m_isEmbedded; }
    // Set while the 3D display window hosts the controller.
    void setEmbedded(bool embedded) { m_isEmbedded = embedded; }

    // The features.
    CompanionsController& companions() const { return *m_companions; }
    DownloadsController& downloads() const { return *m_downloads; }
    SessionSocketController& sessionSocketController() const { return *m_sessionSocket; }
    SharingController& sharing() const { return *m_sharing; }
    CallPanelController& callPanel() const { return *m_callPanel; }
    KeysAndGesturesController& keysAndGestures() const { return *m_keysAndGestures; }

    static bool isSessionActivity(Activity activity)
    {
        return isCallActivity(activity) || activity == Activity::talkingToMentor;
    }
    static QString toString(Activity activity) { return ActivityTransitions::toString(activity); }
    static Activity activityFor(CallState state);

    MentorWindowEnvironment& environment() const { return *m_environment; }
    MentorLiveSession* liveSession() const { return m_session; }
    // Shared with the title bar, the status-bar menu and every panel's status menu.
    const std::shared_ptr<MentorMenuDataProvider>& menuDataProvider() const { return m_menuDataProvider; }
    const std::optional<UserInfoModel>& activeUser() const { return m_activeUser; }
    const std::optional<QDateTime>& currentCallStartTime() const { return m_currentCallStartTime; }
    // The companion shown in the content view.
    MentorInfoRef mentor() const;

    // Activity: a change without a row in the table is refused.
    virtual void setActivity(Activity activity);
    void handleCallStateChange(CallState state);
    void updatePanelModes(const std::optional<UserInfoModel>& userInfo);
    void updateActiveUser(const MentorInfoRef& mentor);
    // The person the panel shows in place of a companion (the other side of a call).
    void showActiveUser(const UserInfoModel& person);
    // A voice session for the companion: the activity, then its session socket.
    void startSession(const MentorInfoRef& mentor);
    void stopSession(StopReason reason);
    // The user asked for a new session in place of a lost one.
    void reconnectSession(const MentorInfoRef& mentor);
    void resetMicrophoneMute();
    void idleModeDidChange(bool isIdleModeActive);

    // The voice session's microphone.
    void toggleMicrophoneMute();
    void syncMuteSelection();

    // The attachment popover's canvas entry, off while a canvas is written and for three seconds
    // after.
    platform::Published<bool> isCanvasEnabled { true };
    void handleCanvasGenerationStateChange(bool isGenerating);

    // The features' entry points the window's callers use.
    void showMentor(const MentorInfoRef& mentor, bool animated = false, AvatarPlayerView* playerView = nullptr)
    {
        m_companions->showMentor(mentor, animated, playerView);
    }
    void selectMentor(int shortcutIndex) { m_companions->selectMentor(shortcutIndex); }
    // ContactsViewActionsDelegate
    void performMentorAction(const MentorRowAction& action) override { m_companions->performMentorAction(action); }
    QCoro::Task<> performCallAction(QString mentorID, bool callRealUser) override;
    const std::optional<MentorRowAction>& postponedMentorAction() const
    {
        return m_companions->postponedMentorAction();
    }
    void downloadDidFinish(const MentorInfoRef& mentor) { m_downloads->downloadDidFinish(mentor); }
    void showConnectionError(std::exception_ptr error) { m_sessionSocket->showConnectionError(error); }

    // Loading the view: presence, the subscriptions, a companion handed over by a deep link, the
    // call wiring and the gestures.
    void viewDidLoad();
    bool isLoaded() const { return m_isLoaded; }

    // MentorButtonsHandler
    void startCompanionSession(QWidget* sender = nullptr) override;
    void handleEndButton() override;
    void setMicrophoneMuted(bool muted) override;
    void closeAttachmentsPopover() override { m_sharing->closeAttachmentsPopover(); }
    void showAttachments(QWidget* sender) override { m_sharing->showAttachments(sender); }
    void messageButtonClicked() override { }
    void setCallMicrophoneMuted(bool muted) override { m_callPanel->setCallMicrophoneMuted(muted); }
    // Stops the running screen capture, else starts one; the button's state is not needed.
    void toggleScreenSharing(bool = true) override { m_sharing->toggleScreenSharing(); }
    void toggleCallCamera() override { m_callPanel->toggleCallCamera(); }
    void shareCameraButtonClicked() override { }
    void callCompanionOwner(QWidget* = nullptr) override { m_callPanel->callCompanionOwner(); }
    void showContacts(QWidget* = nullptr) override { m_companions->showContacts(); }

    // MentorNavigationHandler
    void showNextCompanion() override { m_companions->showNextCompanion(); }
    void showPreviousCompanion() override { m_companions->showPreviousCompanion(); }

    static constexpr const char* sleepPreventionReason = "On a call session";
    static constexpr int canvasUnlockDelayMs = 3000;

private:
    using Effect = ActivityTransitions::Effect;

    void setUpFeatures();
    void setUpPanelControllers();
    QWidget* makeStatusProfileButton();
    void bindPublishers();
    template <class T>
    void follow(const MentorWindowSource<T>& source, std::type_identity_t<std::function<void(const T&)>> handler);
    void activityDidChange();
    void run(Effect effect);
    void deminiaturizeUnlessOnTheDisplay();
    void runDetached(QCoro::Task<> task);

    std::shared_ptr<MentorWindowEnvironment> m_environment;
    ActivityEnvironment& m_activityEnvironment;
    QPointer<QWidget> m_view;
    QPointer<LiveMentorContentView> m_contentView;
    MentorLiveSession* m_session = nullptr;
    bool m_isEmbedded = false;
    Activity m_activity = Activity::idle;
    std::unique_ptr<CompanionButtonsController> m_buttonsController;
    std::unique_ptr<CompanionNavigationController> m_navigationController;
    std::unique_ptr<CompanionsController> m_companions;
    std::unique_ptr<DownloadsController> m_downloads;
    std::unique_ptr<SessionSocketController> m_sessionSocket;
    std::unique_ptr<SharingController> m_sharing;
    std::unique_ptr<CallPanelController> m_callPanel;
    std::unique_ptr<KeysAndGesturesController> m_keysAndGestures;
    std::shared_ptr<MentorMenuDataProvider> m_menuDataProvider;
    std::optional<UserInfoModel> m_activeUser;
    std::optional<QDateTime> m_currentCallStartTime;
    platform::TaskHandle m_interruptTask;
    QTimer m_canvasButtonUnlockTimer;
    bool m_isLoaded = false;
    std::vector<platform::Subscription> m_observableSubscribers;
    platform::Logger m_logger { "MentorViewController" };
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo
