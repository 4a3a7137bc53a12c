/*
 * Checks where a window controller places its window and who may stop it from closing. Expected
 * positions follow from the sizes of the two offscreen screens and the default 400 x 300 window.
 * The closing tests contrast a close delivered by the window system, which consults onShouldClose,
 * with the controller's own close(), which does not. Both count the will-close notifications to
 * see whether the close really went ahead.
 */
#include "KalvoCompanion/shell/kit/RBWindowController.h"
#include "KalvoCompanion/shell/kit/WindowCloseWatcher.h"
#include "platform/core/NotificationCenter.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// Inherits the base constructors, so it differs from a plain controller only in the screen
// preference.
class StayingController : public RBWindowController {
public:
    using RBWindowController::RBWindowController;
    bool prefersCurrentScreen() const override { return true; }
};

QScreen* screenNamed(const char* name)
{
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == name)
            return screen;
    }
    // The result is null when no screen has that name, as happens if the two-screen configuration
    // was not loaded.
    return nullptr;
}

// The window starts hidden and without a parent; each caller hands it straight to a controller.
QWidget* makeWindow(QPoint at, QSize size = { 400, 300 })
{
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setGeometry(QRect(at, size));
    return window;
}

TEST(RBWindowController, centresOnTheGivenScreenElseItsOwn)
{
    RBWindowController controller(makeWindow({ 10, 10 }));
    controller.centerWindow(screenNamed("Side"));
    // On the side screen x is 1440 + (1000 - 400) / 2 = 1740 and y is (800 - 300) / 2 = 250.
    EXPECT_EQ(controller.window()->pos(), QPoint(1740, 250));
    controller.centerWindow();
    // Now on the side screen, so it stays centred there.
    EXPECT_EQ(controller.window()->pos(), QPoint(1740, 250));

    RBWindowController empty;
    empty.centerWindow(screenNamed("Side")); // no window: nothing to do, no crash
}

TEST(RBWindowController, showingPlacesTheWindowOnThePreferredScreen)
{
    struct Case {
        const char* what;
        bool prefersCurrent;
        QPoint start;
        QPoint expected;
    };
    // Centring happens only when the window must change screens, so a position the user chose on
    // the right screen survives. On the main screen the centre is x = (1440 - 400) / 2 = 520 and y
    // = (900 - 300) / 2 = 300.
    const Case cases[] = {
        { "on the main screen, dragged off-centre: not moved", false, { 30, 40 }, { 30, 40 } },
        { "on the side screen: centred on the main screen", false, { 1500, 100 }, { 520, 300 } },
        { "3D display window on the side screen: not moved", true, { 1500, 100 }, { 1500, 100 } },
    };
    for (const auto& c : cases) {
        std::unique_ptr<RBWindowController> controller;
        if (c.prefersCurrent)
            controller = std::make_unique<StayingController>(makeWindow(c.start));
        else
            controller = std::make_unique<RBWindowController>(makeWindow(c.start));
        controller->showWindow();
        EXPECT_TRUE(controller->window()->isVisible()) << c.what;
        EXPECT_EQ(controller->window()->pos(), c.expected) << c.what;
        controller->hide();
        EXPECT_FALSE(controller->window()->isVisible()) << c.what;
        controller->show();
        // Hiding and showing again must not shift the window, which by now is on the screen it
        // belongs to.
        EXPECT_EQ(controller->window()->pos(), c.expected) << c.what;
    }
}

TEST(RBWindowController, theUsersCloseAsksOnShouldClose)
{
    struct Case {
        const char* what;
        // An empty value means that no closure is installed, which is different from one that
        // answers false.
        std::optional<bool> answer;
        bool closes;
    };
    const Case cases[] = {
        { "no closure", std::nullopt, true },
        { "closure allows", true, true },
        { "closure refuses", false, false },
    };
    for (const auto& c : cases) {
        RBWindowController controller(makeWindow({ 100, 100 }));
        int asked = 0;
        RBWindowController* askedWith = nullptr;
        if (c.answer) {
            controller.onShouldClose = [&, answer = *c.answer](RBWindowController& self) {
                ++asked;
                askedWith = &self;
                return answer;
            };
        }
        int willClose = 0;
        auto observer = platform::NotificationCenter::defaultCenter().addObserver(
            WindowCloseWatcher::windowWillCloseNotification, [&](const platform::Notification& notification) {
                // The notification center is shared, so the window is compared to leave out closes
                // of other windows.
                if (WindowCloseWatcher::windowOf(notification.userInfo) == controller.window())
                    ++willClose;
            });
        // windowHandle() is null until the native window exists, so the window has to be shown
        // before its handle is closed.
        controller.showWindow();
        // The title bar's close button: a close the window system delivers.
        controller.window()->windowHandle()->close();
        EXPECT_EQ(controller.window()->isVisible(), !c.closes) << c.what;
        // A refused close must send no notification, because observers would take the window as
        // gone while it is still visible.
        EXPECT_EQ(willClose, c.closes ? 1 : 0) << c.what;
        EXPECT_EQ(asked, c.answer ? 1 : 0) << c.what;
        if (c.answer) {
            EXPECT_EQ(askedWith, &controller) << c.what;
        }
    }
}

TEST(RBWindowController, theProgramsCloseIsNeverVetoed)
{
    RBWindowController controller(makeWindow({ 100, 100 }));
    int asked = 0;
    // The closure would refuse if it were asked, so a hidden window together with a count of 0
    // proves that it was bypassed.
    controller.onShouldClose = [&](RBWindowController&) {
        ++asked;
        return false;
    };
    int willClose = 0;
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        WindowCloseWatcher::windowWillCloseNotification, [&](const platform::Notification&) { ++willClose; });
    controller.showWindow();
    controller.close();
    EXPECT_FALSE(controller.window()->isVisible());
    EXPECT_EQ(asked, 0);
    // Skipping the question does not skip the notification: observers still hear of this close,
    // exactly once.
    EXPECT_EQ(willClose, 1);
}

} // namespace
} // namespace kalvo
