// Alerts of the companion window as the program hosts them: on the 3D display
// the companion window is hidden, so its alerts open on the notch panel.
#include "KalvoCompanion/app/tests/SharedProgramWiring.h"
#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/display3d/DisplayMonitorManager.h"
#include "KalvoCompanion/display3d/VeyraDeviceManager.h"
#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/window/LiveMentorViewController.h"
#include "KalvoCompanion/window/MentorWindow.h"
#include "testing/TempDir.h"
#include "testing/WaitChecks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

QMessageBox* openBox()
{
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// A widget in the companion window that counts the clicks reaching it.
class ClickProbe : public QWidget {
public:
    using QWidget::QWidget;
    int clicks = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

void click(QWidget* widget)
{
    const QPointF centre = QRectF(widget->rect()).center();
    QMouseEvent press(
        QEvent::MouseButtonPress, centre, widget->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
}

class ProgramAlertsTest : public testing_support::TempDirTest { };

TEST_F(ProgramAlertsTest, OnTheThreeDDisplayAlertsOpenOnTheNotchPanelAndLeaveTheCompanionsInputAlone)
{
    sharedProgramWiring();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    WindowManager& windows = WindowManager::shared();
    // The test display is the main display, and a 3D display accessory joins it
    // on the same output.
    DisplayInfo main(1, screen->name(), QStringLiteral("main"));
    main.isMain = main.isActive = main.isOnline = true;
    DisplayInfo accessory(2, screen->name(), QStringLiteral("Veyra"));
    accessory.vendorNumber = VeyraDeviceManager::veyraVendorNumber;
    accessory.model = VeyraDeviceManager::modelV1;
    accessory.isActive = accessory.isOnline = true;
    auto& monitor = DisplayMonitorManager::shared().state();
    monitor.mainDisplay = main;
    windows.showMentorWindow();
    ASSERT_TRUE(windows.mentorWindowController());
    auto* companion = dynamic_cast<MentorWindow*>(windows.mentorWindowController()->window());
    auto* controller
        = dynamic_cast<LiveMentorViewController*>(windows.mentorWindowController()->mentorViewController());
    ASSERT_TRUE(companion && controller);
    auto* probe = new ClickProbe(companion);
    probe->setGeometry(0, 0, 40, 40);

    monitor.displays = std::vector<DisplayInfo> { main, accessory };
    ASSERT_TRUE_SOON(windows.veyraDisclaimerWindowController());
    windows.veyraDisclaimerWindowController()->completion(true);
    ASSERT_TRUE_SOON(windows.state().isVeyraModeActive() && windows.dynamicIslandWindowController());
    QWidget* panel = windows.dynamicIslandWindowController()->window();
    EXPECT_FALSE(companion->isVisible());

    // The companion window's own alert: a lost session's "Reconnect".
    Alert alert;
    alert.messageText = QStringLiteral("Disconnected from service.");
    alert.buttons = { QStringLiteral("Reconnect") };
    std::optional<int> response;
    controller->environment().presentAlert(alert, true, [&](int value) { response = value; });
    ASSERT_TRUE_SOON(openBox());
    QMessageBox* box = openBox();
    EXPECT_EQ(box->parentWidget(), panel);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_TRUE(screen->geometry().contains(box->frameGeometry()));
    EXPECT_FALSE(companion->ignoresEvents()) << "nothing of the hidden window is held";

    box->buttons().front()->click();
    ASSERT_TRUE_SOON(response.has_value());
    EXPECT_EQ(*response, alertFirstButtonReturn);

    // Back on the desktop the companion window takes the pointer.
    monitor.displays = std::vector<DisplayInfo> { main };
    ASSERT_TRUE_SOON(!windows.state().isVeyraModeActive() && companion->isVisible());
    EXPECT_FALSE(companion->ignoresEvents());
    click(probe);
    EXPECT_EQ(probe->clicks, 1);

    // There an alert holds the window's input until it ends, as ever.
    response.reset();
    controller->environment().presentAlert(alert, true, [&](int value) { response = value; });
    ASSERT_TRUE_SOON(openBox());
    EXPECT_EQ(openBox()->parentWidget(), companion->alertWindow());
    click(probe);
    EXPECT_EQ(probe->clicks, 1);
    openBox()->buttons().front()->click();
    ASSERT_TRUE_SOON(response.has_value());
    click(probe);
    EXPECT_EQ(probe->clicks, 2);
    windows.closeAllWindows();
}

} // namespace
} // namespace kalvo
