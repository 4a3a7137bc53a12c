// The login view as the program makes it: watching the network with the program's one
// reachability monitor, and presented as a modal window over the companion window.
#include "KalvoCompanion/account/identity/LoginController.h"
#include "KalvoCompanion/account/identity/LoginViewController.h"
#include "KalvoCompanion/account/identity/LoginWindowController.h"
#include "KalvoCompanion/app/tests/SharedProgramWiring.h"
#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/shell/services/Reachability.h"
#include "platform/core/NotificationCenter.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QApplication>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;

class ProgramLoginWindowTest : public testing_support::TempDirTest { };

// The login view starts the program's monitor when it is made, and that monitor reports its
// first reading as a change: "reachabilityChanged" on the default centre.
TEST_F(ProgramLoginWindowTest, TheLoginViewWatchesTheNetworkWithTheProgramsMonitor)
{
    ProgramWiring& wiring = sharedProgramWiring();
    int changes = 0;
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        Reachability::changedNotification, [&](const platform::Notification&) { ++changes; });

    LoginController::showLoginWindow(false, {});
    LoginWindowController* window = wiring.windows().loginWindowController();
    ASSERT_TRUE(window && window->contentViewController());
    Reachability* reachability = window->contentViewController()->reachability();
    ASSERT_TRUE(reachability);
    EXPECT_TRUE(reachability->notifierRunning());
    EXPECT_TRUE(waitUntil([&] { return changes >= 1; }));
    EXPECT_NE(reachability->description().toStdString(), "unavailable flags");
    window->close();
}

TEST_F(ProgramLoginWindowTest, TheLoginViewPresentsAsAModalWindowOverTheCompanionWindow)
{
    sharedProgramWiring();
    WindowManager& windows = WindowManager::shared();
    windows.showMentorWindow();
    ASSERT_TRUE(windows.mentorWindowController() && windows.mentorWindowController()->mentorViewController());
    QWidget* presenting = windows.mentorWindowController()->mentorViewController()->view();
    ASSERT_TRUE(presenting);

    LoginViewController* login = LoginViewController::instantiateAndPresentAsModalWindowOverViewController(presenting);
    ASSERT_TRUE(login);
    QPointer<QWidget> modal = login->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(modal));
    EXPECT_EQ(qobject_cast<LoginWindowController*>(modal.data()), nullptr) << "a window of its own";
    EXPECT_EQ(modal->parentWidget(), presenting->window());
    EXPECT_EQ(QApplication::activeModalWidget(), modal.data());
    // Titled and closable only, nothing in its title, the login window's size.
    const Qt::WindowFlags flags = modal->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint) && flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint) || flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(modal->windowTitle().isEmpty());
    EXPECT_EQ(modal->size(), QSize(1080, 800));
    EXPECT_EQ(modal->minimumSize(), modal->maximumSize());
    EXPECT_TRUE(login->reachability() && login->reachability()->notifierRunning());

    // Closing it ends the modal session and lets the window go.
    modal->close();
    EXPECT_TRUE(waitUntil([&] { return modal.isNull(); }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // With nothing to present over, the view stays in the login window it came in, styled, unshown.
    LoginViewController* unpresented
        = LoginViewController::instantiateAndPresentAsModalWindowOverViewController(nullptr);
    ASSERT_TRUE(unpresented);
    std::unique_ptr<QWidget> own(unpresented->window());
    EXPECT_NE(qobject_cast<LoginWindowController*>(own.get()), nullptr);
    EXPECT_FALSE(own->isVisible());
    EXPECT_TRUE(own->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(own->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(own->windowTitle().isEmpty());
    windows.closeAllWindows();
}

} // namespace
} // namespace kalvo
