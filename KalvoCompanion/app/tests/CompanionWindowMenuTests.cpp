// The program's companion window and the main menu: Sign Out is there only while the window is
// idle, as the application delegate hears from the window the program made.
#include "KalvoCompanion/app/ProgramWindowFactory.h"
#include "KalvoCompanion/application/AppDelegate.h"
#include "KalvoCompanion/application/MainMenu.h"
#include "platform/core/UserDefaults.h"
#include "testing/TempDir.h"
#include "testing/WaitChecks.h"

#include <QAction>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using Activity = MentorViewController::Activity;

// Points XDG_CACHE_HOME at a directory of the test's own, so that a window made here does not work
// on the user's cache, and sets the saved value again afterwards.
class CompanionWindowMenuTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        m_oldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path(QStringLiteral("cache")).toUtf8());
    }
    void TearDown() override { qputenv("XDG_CACHE_HOME", m_oldCache); }

private:
    QByteArray m_oldCache;
};

TEST_F(CompanionWindowMenuTest, SignOutIsOffWhileTheProgramsCompanionWindowIsInASessionOrACall)
{
    platform::UserDefaults store(path(QStringLiteral("defaults.json")));
    UserDefaultsHandler defaults(store);
    AppDelegate delegate(AppDelegateServices {}, defaults);
    MainMenu mainMenu(
        delegate, [] { return true; }, [] {});
    QAction* signOut = mainMenu.signOutItem();

    // The delegate and the menu exist before the window, and the test never connects them: the
    // item can follow the window only if the delegate learns of its activity by itself.
    ProgramWindowFactory factory({});
    auto made = factory.instantiateController(QString::fromLatin1(WindowFactory::mentorWindowControllerIdentifier));
    auto* window = dynamic_cast<CompanionWindowController*>(made.get());
    ASSERT_NE(window, nullptr);
    auto* controller = dynamic_cast<LiveMentorViewController*>(window->mentorViewController());
    ASSERT_NE(controller, nullptr);
    // Polled, as the item's state need not change within the call that causes it. Starting from an
    // enabled item also gives the first wait below a real change to see.
    ASSERT_TRUE_SOON(signOut->isEnabled());

    for (const Activity busy : { Activity::talkingToMentor, Activity::talkingToUser }) {
        SCOPED_TRACE(LiveMentorViewController::toString(busy).toStdString());
        controller->setActivity(busy);
        ASSERT_TRUE_SOON(!signOut->isEnabled());
        EXPECT_FALSE(delegate.validateMenuItem(signOut)) << "the menu checks it again as it opens";
        // Back to idle in each round, so that the wait for a disabled item in the second round
        // cannot pass on what the first one left.
        controller->setActivity(Activity::idle);
        ASSERT_TRUE_SOON(signOut->isEnabled());
        EXPECT_TRUE(delegate.validateMenuItem(signOut));
    }
}

} // namespace
} // namespace kalvo
