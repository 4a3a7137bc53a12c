// The login view as the program makes it: watching the network with the program's one
// reachability monitor.
#include "KalvoCompanion/account/identity/LoginController.h"
#include "KalvoCompanion/account/identity/LoginViewController.h"
#include "KalvoCompanion/account/identity/LoginWindowController.h"
#include "KalvoCompanion/app/tests/SharedProgramWiring.h"
#include "KalvoCompanion/shell/services/Reachability.h"
#include "platform/core/NotificationCenter.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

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

} // namespace
} // namespace kalvo
