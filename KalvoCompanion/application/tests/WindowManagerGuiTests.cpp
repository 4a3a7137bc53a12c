// The window manager with real windows on the X server of the test environment.
#include "FakeWindows.h"
#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/shell/kit/WindowPlacement.h"
#include "platform/core/UserDefaults.h"
#include "testing/TempDir.h"
#include "testing/WaitChecks.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace kalvo::testing;

// The X window manager hints Qt put on the window, as xprop prints them.
QString netWmState(QWidget* window)
{
    // The process runs outside the test and is given up to ten seconds; if it cannot start or does
    // not finish in time, the result is an empty string.
    QProcess xprop;
    xprop.start("xprop", { "-id", QString::number(window->winId()), "_NET_WM_STATE" });
    if (!xprop.waitForFinished(10000))
        return {};
    return QString::fromUtf8(xprop.readAllStandardOutput());
}

// Renders the widget through Qt into a PNG below the current working directory. The result of the
// save is ignored, so a folder that cannot be written does not fail the test.
void saveScreenshot(QWidget* window, const QString& name)
{
    const QString folder = QDir::current().filePath("screenshots");
    QDir().mkpath(folder);
    window->grab().save(QDir(folder).filePath(name + ".png"));
}

class WindowManagerGuiTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        // The window ids handed to xprop mean something only on the xcb platform. A failed
        // assertion here skips the test body but still runs TearDown, where resetting the empty
        // manager does no harm.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        factory = std::make_shared<FakeWindowFactory>();
        factory->acceptance = &acceptance;
        acceptance.stored = VeyraDevice::Version::v1;
        // The display takes the name of the real primary screen, so that the manager can match it
        // to a QScreen.
        monitor.state().mainDisplay = DisplayInfo { 1, screen->name(), "main" };
        defaults = std::make_unique<platform::UserDefaults>(path("defaults.json"));
        WindowManager::Dependencies dependencies;
        dependencies.factory = factory;
        dependencies.displayManager = &monitor;
        dependencies.veyraDeviceManager = &devices;
        dependencies.veyraAcceptance = &acceptance;
        dependencies.userDefaults = defaults.get();
        manager = std::make_unique<WindowManager>(std::move(dependencies));
    }
    void TearDown() override
    {
        // The manager holds plain pointers to the fakes and the defaults below, so it has to go
        // first; queued work then runs while they still exist.
        manager.reset();
        processEvents();
    }

    QScreen* screen = nullptr;
    std::shared_ptr<FakeWindowFactory> factory;
    FakeDisplayMonitor monitor;
    FakeVeyraDeviceManager devices;
    FakeAcceptanceRecord acceptance;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<WindowManager> manager;
};

TEST_F(WindowManagerGuiTest, showsTheCompanionAndSettingsWindowsOnTheMainScreen)
{
    manager->showMentorWindow();
    ASSERT_TRUE(factory->mentor);
    QWidget* companion = factory->mentor->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(companion));
    EXPECT_EQ(companion->screen(), screen);
    EXPECT_TRUE(screen->geometry().contains(companion->frameGeometry()));

    manager->showSettingsWindow();
    QWidget* settings = manager->settingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    EXPECT_EQ(settings->windowTitle(), "Settings");
    EXPECT_EQ(settings->size(), QSize(520, 440));
    // The centre is worked out from the frame size, which includes title bar and borders, and not
    // from the 520 by 440 content size.
    EXPECT_EQ(settings->frameGeometry().topLeft(),
        centeredOrigin(screen->availableGeometry(), settings->frameGeometry().size()));
    EXPECT_FALSE(netWmState(settings).contains("_NET_WM_STATE_ABOVE"));
    saveScreenshot(settings, "settings-window");

    // The user moves it; showing it again leaves it where the user put it.
    settings->move(settings->pos() + QPoint(37, 21));
    // Read back after the move, so the later check compares with the position the widget reports
    // and not with a computed one.
    const QPoint moved = settings->pos();
    manager->showSettingsWindow();
    EXPECT_EQ(settings->pos(), moved);
}

TEST_F(WindowManagerGuiTest, theAccessoryGetsAFullScreenWindowAboveTheOthers)
{
    manager->showMentorWindow();
    // The accessory has its own display id, 2, but the name of the same real screen as the main
    // display, so one X screen is enough for both roles.
    devices.state().veyraDevices
        = std::vector<VeyraDevice> { { DisplayInfo { 2, screen->name(), "Veyra" }, VeyraDevice::Version::v1 } };
    // The device list reaches the manager through the event loop, so the window is awaited and not
    // expected at once.
    ASSERT_TRUE_SOON(factory->veyra && factory->veyra->window()->isVisible());
    QWidget* veyra = factory->veyra->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(veyra));
    EXPECT_EQ(veyra->geometry(), screen->geometry());
    EXPECT_TRUE(veyra->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(netWmState(veyra).contains("_NET_WM_STATE_ABOVE")) << netWmState(veyra).toStdString();

    // The companion moved into it: the companion window is gone from the screen.
    EXPECT_TRUE(manager->state().isVeyraModeActive());
    EXPECT_FALSE(factory->mentor->window()->isVisible());
    // QWidget::window() returns the top-level ancestor, so this shows that the content view itself
    // was moved into the other window.
    EXPECT_EQ(factory->mentor->controller.contentView()->window(), veyra);
    ASSERT_TRUE_SOON(manager->dynamicIslandWindowController() != nullptr);

    // Black background where the companion's content does not cover it.
    const QImage image = veyra->grab().toImage();
    saveScreenshot(veyra, "veyra-window");
    // The bottom right pixel stands for the area outside the companion's content.
    EXPECT_EQ(image.pixelColor(image.width() - 1, image.height() - 1), QColor(Qt::black));

    // An empty list is how the fake reports that the accessory was unplugged.
    devices.state().veyraDevices = std::vector<VeyraDevice> {};
    ASSERT_TRUE_SOON(!veyra->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(factory->mentor->window()));
    EXPECT_FALSE(manager->state().isVeyraModeActive());
}

} // namespace
} // namespace kalvo
