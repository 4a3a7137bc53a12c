// Screen sharing from the companion window the program makes, on the test X server split into
// two monitors: the share button's action opens the picker of the monitors, a click on the second
// and on Share shares that one, a choice made again from the sharing bar moves the share, the
// button again stops it, a cancel in the picker ends a second attempt and the button withdraws an
// open picker. Every click is a real X event (xdotool through XTEST).
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/app/ProgramWindowFactory.h"
#include "KalvoCompanion/capture/DisplayPickerDialog.h"
#include "KalvoCompanion/capture/ScreenCaptureManager.h"
#include "KalvoCompanion/capture/SharingIndicator.h"
#include "KalvoCompanion/window/SharingController.h"
#include "testing/WaitChecks.h"
#include "testing/XvfbMonitors.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using Kind = ContentCaptureManager::State::Kind;

void click(QWidget* widget)
{
    const QPoint centre = widget->mapToGlobal(widget->rect().center());
    QProcess::execute(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
            QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("click"), QStringLiteral("1") });
}

// The program's top-level window of that kind on screen, if any.
template <class Window> Window* shown()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<Window*>(widget); window && window->isVisible())
            return window;
    }
    return nullptr;
}

TEST(ProgramScreenSharing, TheShareButtonOffersTheMonitorsSharesTheSecondMovesStopsAndACancelEndsIt)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs X11 and xdotool";
    testing_support::SplitScreenMonitors monitors;
    if (!monitors.isValid())
        GTEST_SKIP() << "needs xrandr and an X server with RandR 1.5 monitors";
    QTemporaryDir caches;
    qputenv("XDG_CACHE_HOME", caches.path().toUtf8());
    Mentor details;
    details.mentorId = QStringLiteral("m-1");
    details.firstName = QStringLiteral("Ada");
    auto& store = MentorAPIManager::shared();
    store.cachedMentors = MentorInfoList { std::make_shared<MentorInfo>(details) };
    store.currentMentor = store.cachedMentors.value()[0];

    ProgramWindowFactory factory({});
    auto made = factory.instantiateController(QString::fromLatin1(WindowFactory::mentorWindowControllerIdentifier));
    auto* windowController = dynamic_cast<CompanionWindowController*>(made.get());
    ASSERT_NE(windowController, nullptr);
    auto* controller = static_cast<LiveMentorViewController*>(windowController->mentorViewController());
    CompanionButtonsController& buttons = *controller->buttonsController();
    windowController->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowController->window()));
    auto provider = [&] {
        return std::dynamic_pointer_cast<ScreenCaptureManager>(
            controller->sharing().contentCaptureManager()->contentProvider());
    };

    // The share button: the monitors are offered, nothing is captured yet.
    buttons.toggleScreenSharing(true);
    ASSERT_TRUE_SOON(shown<DisplayPickerDialog>() && shown<DisplayPickerDialog>()->tileCount() == 2);
    auto* picker = shown<DisplayPickerDialog>();
    ASSERT_TRUE(provider());
    EXPECT_EQ(provider()->state().kind, Kind::starting);
    EXPECT_EQ(picker->tile(1)->text(), QStringLiteral("right\n960 × 1080"));

    // The second monitor is chosen and shared, fitted into 1280 x 720.
    click(picker->tile(1));
    ASSERT_TRUE_SOON(picker->tile(1)->isChecked());
    click(picker->shareButton());
    ASSERT_TRUE_SOON(provider() && provider()->state().kind == Kind::capturing);
    EXPECT_EQ(provider()->contentFilter()->display.name, "right");
    EXPECT_EQ(provider()->streamSize(), QSize(640, 720));
    EXPECT_FALSE(shown<DisplayPickerDialog>());
    ASSERT_TRUE(shown<SharingIndicator>());
    EXPECT_TRUE(monitors.right().contains(shown<SharingIndicator>()->geometry().center()));
    EXPECT_TRUE(buttons.isShareScreenSelected.value());

    // Another choice from the bar while sharing moves the same share onto the first monitor.
    const auto shared = provider();
    click(shown<SharingIndicator>()->changeButton());
    ASSERT_TRUE_SOON(shown<DisplayPickerDialog>() && shown<DisplayPickerDialog>()->tileCount() == 2);
    picker = shown<DisplayPickerDialog>();
    EXPECT_TRUE(picker->tile(1)->isChecked()) << "the shared monitor starts chosen";
    click(picker->tile(0));
    ASSERT_TRUE_SOON(picker->tile(0)->isChecked());
    click(picker->shareButton());
    ASSERT_TRUE_SOON(provider() && provider()->contentFilter() && provider()->contentFilter()->display.name == "left");
    EXPECT_EQ(provider(), shared);
    EXPECT_EQ(provider()->state().kind, Kind::capturing);
    ASSERT_TRUE_SOON(
        shown<SharingIndicator>() && monitors.left().contains(shown<SharingIndicator>()->geometry().center()));
    EXPECT_TRUE(buttons.isShareScreenSelected.value());

    // The button again stops it.
    buttons.toggleScreenSharing(false);
    ASSERT_TRUE_SOON(!provider() && !shown<SharingIndicator>());
    EXPECT_FALSE(buttons.isShareScreenSelected.value());

    // Another try, cancelled in the picker: the button goes off and nothing is left.
    buttons.toggleScreenSharing(true);
    ASSERT_TRUE_SOON(shown<DisplayPickerDialog>() && shown<DisplayPickerDialog>()->tileCount() == 2);
    EXPECT_TRUE(buttons.isShareScreenSelected.value());
    click(shown<DisplayPickerDialog>()->cancelButton());
    ASSERT_TRUE_SOON(!buttons.isShareScreenSelected.value());
    EXPECT_FALSE(provider());
    EXPECT_FALSE(shown<DisplayPickerDialog>());

    // The button pressed again while the picker is open withdraws the picker with the provider.
    buttons.toggleScreenSharing(true);
    ASSERT_TRUE_SOON(shown<DisplayPickerDialog>());
    buttons.toggleScreenSharing(false);
    ASSERT_TRUE_SOON(!shown<DisplayPickerDialog>());
    EXPECT_FALSE(provider());
    EXPECT_FALSE(buttons.isShareScreenSelected.value());
}

} // namespace
