#pragma once

#include "KalvoCompanion/shell/AppDelegateServices.h"
#include "platform/core/Logger.h"

namespace kalvo {

// For test programs that run the application with only some of its collaborators: nobody signs
// in, nothing downloads, links are held, there is no updater. Each says in the log what it was
// asked.
class StandInServices : public WindowManagerInterface,
                        public LoginControllerInterface,
                        public IdentitySignOutInterface,
                        public MentorAPIManagerInterface,
                        public MentorDownloadManagerInterface {
public:
    StandInServices();
    // Takes the place of every collaborator but the menu and the updater.
    void standInFor(AppDelegateServices& services);

    void closeLoginWindowController() override { }
    void closeVeyraWindowController() override { }
    void showMentorWindow() override { }
    void suggestDigitalTwinIfNeeded() override { }
    void closeAllWindows() override { }
    void showSettingsWindow() override;

    bool isSignedIn() const override { return false; }
    void showLoginWindow(bool startSignIn, std::function<void(bool)> completion) override;
    void completeSignOut(std::optional<platform::Error> error,
        std::function<void(bool, std::optional<platform::Error>)> completion) override;
    void updateAccountMenuItems(QMenu*) override { }
    std::optional<bool> validateAccountMenuItem(QAction*) override { return std::nullopt; }

    void signOut(std::function<void(std::optional<platform::Error>)> completion) override;

    QCoro::Task<> start() override;
    QCoro::Task<> fetchCurrentUser() override;
    QCoro::Task<> handleDeepLinks(std::vector<DeeplinkParser> links) override;
    std::optional<platform::Error> saveCachedMentors() override { return std::nullopt; }

    State state() const override { return State::idle; }
    void startNextDownload() override { }
    void stopCurrentDownload() override { }
    platform::json::Json queue() const override { return platform::json::Json::array(); }

private:
    platform::Logger m_logger;
};

} // namespace kalvo
