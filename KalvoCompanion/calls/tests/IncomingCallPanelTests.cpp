/*
 * Tests the incoming-call panel from its texts and avatar to its time-out, its buttons and the
 * place it slides to. Most tests drive the controller directly, either bare or inside a
 * ShownPanel, which puts it in a real window and replaces its clock so that time passes only when
 * the test says so. The last test goes through the window manager instead, with a factory that
 * builds only this panel. A thread through several of them is that one panel reports one result,
 * whatever is clicked or closed afterwards.
 */
#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/calls/CallerAvatarView.h"
#include "KalvoCompanion/calls/IncomingCallController.h"
#include "KalvoCompanion/calls/IncomingCallWindowController.h"
#include "testing/CoroutineRunner.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;
using Result = IncomingCallController::Result;
using Clock = std::chrono::steady_clock;

// The URL declares a JPEG while its bytes are a PNG, so a test that expects it to decode also
// requires that the declared type doesn't decide the format.
QString pngDataURL()
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(bytes.toBase64());
}

// A panel in its own window, shown, with a clock the test moves.
struct ShownPanel {
    // The clock is replaced before the window is shown, so the moment of showing is already taken
    // from the test's clock. The hooks capture this, so a ShownPanel must not be moved or copied.
    // The controller is declared before windowController and therefore outlives it on destruction.
    explicit ShownPanel(std::optional<WebRTCSocketClient::User> caller)
        : windowController(new QWidget)
    {
        controller.userInfo = std::move(caller);
        controller.now = [this] { return now; };
        windowController.configureWindow();
        windowController.setContentViewController(&controller);
        windowController.showWindow();
        controller.slideInWindow();
        controller.resolveCallHandler = [this](Result result) { results.push_back(result); };
        waitUntil([&] { return controller.view()->isVisible(); });
    }
    Clock::time_point now = Clock::now();
    IncomingCallController controller;
    IncomingCallWindowController windowController;
    std::vector<Result> results;
};

TEST(IncomingCallPanel, showsTheCallerAndAHint)
{
    // An empty name and a missing caller are different cases: the first leaves the name blank, the
    // second gives "Unknown".
    struct Case {
        std::optional<WebRTCSocketClient::User> caller;
        const char* title;
    } cases[] = {
        { WebRTCSocketClient::User { "u1", "Ada Lovelace", std::nullopt }, "Ada Lovelace is calling" },
        { WebRTCSocketClient::User { "u2", "", std::nullopt }, " is calling" },
        { std::nullopt, "Unknown is calling" },
    };
    for (const auto& c : cases) {
        IncomingCallController controller;
        controller.userInfo = c.caller;
        // Updating before the view is built must do no harm; the view() call below creates the
        // labels, which then have to pick up the caller by themselves.
        controller.updateCallerViews();
        EXPECT_EQ(controller.titleLabel(), nullptr) << "nothing before the view exists";
        controller.view();
        EXPECT_EQ(controller.titleLabel()->text(), c.title);
        EXPECT_EQ(controller.subtitleLabel()->text(), "Tap Accept to answer, Decline to ignore");
    }
}

// A name too long for the panel is cut short, " is calling" kept after it: the whole title fits
// within the panel, on two lines at most.
TEST(IncomingCallPanel, aLongNameIsCutShortAndTheTitleFits)
{
    IncomingCallController controller;
    const QString name = QStringLiteral("Maximiliane Alexandrina von Hohenzollern-Sigmaringen");
    controller.userInfo = WebRTCSocketClient::User { "u3", name, std::nullopt };
    QWidget* view = controller.view();
    view->show();
    // Lays the view out at once, so the geometry checked below is final without running the event
    // loop.
    view->layout()->activate();
    QLabel* title = controller.titleLabel();
    EXPECT_TRUE(title->text().endsWith(" is calling"));
    EXPECT_TRUE(title->text().startsWith("Maximiliane"));
    // " is calling" has 11 characters and the name 52, so an uncut title would have 63; anything
    // shorter proves that the name was cut. The tooltip keeps it whole.
    EXPECT_LT(title->text().size(), name.size() + 11);
    EXPECT_EQ(title->toolTip(), name + " is calling");
    EXPECT_TRUE(view->rect().contains(title->geometry()));
    EXPECT_LE(title->heightForWidth(title->width()), 2 * QFontMetrics(title->font()).lineSpacing() + 1);
}

TEST(IncomingCallPanel, avatarDataURLsDecodeOrLeaveThePlaceholder)
{
    // The prefix up to and including the comma is 23 characters long. So left(23) is a URL with no
    // data, left(10) breaks off inside the prefix, and the last two cases have a good prefix
    // followed by text that isn't base64, then by base64 that isn't an image.
    const QString valid = pngDataURL();
    struct Case {
        QString text;
        bool image;
    } cases[] = {
        { valid, true },
        { valid.left(23), false },
        { valid.left(10), false },
        { valid.left(23) + "***not base64***", false },
        { valid.left(23) + QString::fromLatin1(QByteArray("plain text").toBase64()), false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!IncomingCallController::avatarImage(c.text).isNull(), c.image) << c.text.toStdString();

        // The same text now goes through the caller's info into the view. The initials are
        // expected in both outcomes, so that a picture that fails to decode still leaves something
        // to show.
        IncomingCallController controller;
        controller.userInfo
            = WebRTCSocketClient::User { "u", "Grace Hopper", WebRTCSocketClient::User::Info { std::nullopt, c.text } };
        controller.view();
        EXPECT_EQ(!controller.avatarIconView()->icon().isNull(), c.image);
        EXPECT_EQ(controller.avatarIconView()->initials(), "GH");
    }
}

TEST(IncomingCallPanel, timesOutStrictlyAfterThirtySecondsOnScreen)
{
    ShownPanel panel(WebRTCSocketClient::User { "u1", "Ada", std::nullopt });
    ASSERT_NE(panel.controller.timer(), nullptr);
    EXPECT_EQ(panel.controller.timer()->interval(), 1000);
    EXPECT_TRUE(panel.controller.timer()->isActive());

    // Only the test's clock moves here. At exactly 30 s nothing is reported; one millisecond later
    // the time-out is.
    panel.now += std::chrono::seconds(30);
    panel.controller.updateTime();
    EXPECT_TRUE(panel.results.empty()) << "exactly 30 s is not yet a time-out";
    panel.now += std::chrono::milliseconds(1);
    panel.controller.updateTime();
    // A second tick after the time-out must not report it again, hence the single entry expected
    // in results.
    panel.controller.updateTime();
    EXPECT_EQ(panel.results, std::vector { Result::timeout });
    EXPECT_FALSE(panel.windowController.window()->isVisible());
    EXPECT_EQ(panel.controller.timer(), nullptr) << "the timer stops with the view";
}

TEST(IncomingCallPanel, acceptAndDeclineAreEachReportedOnce)
{
    for (auto [button, expected] : { std::pair { &IncomingCallController::acceptButton, Result::accept },
             std::pair { &IncomingCallController::declineButton, Result::decline } }) {
        ShownPanel panel(WebRTCSocketClient::User { "u1", "Ada", std::nullopt });
        // Both rounds write the same file, relative to the working directory, so the picture of
        // the second round is the one that stays.
        QDir().mkpath("screenshots");
        panel.windowController.window()->grab().save("screenshots/incoming-call-panel.png");
        (panel.controller.*button)()->click();
        (panel.controller.*button)()->click();
        // In the decline round this is a late change of mind, and the 60 s below would be a
        // time-out. Neither may add to the one result already reported.
        panel.controller.acceptButton()->click();
        panel.now += std::chrono::seconds(60);
        panel.controller.updateTime();
        EXPECT_EQ(panel.results, std::vector { expected });
        EXPECT_FALSE(panel.windowController.window()->isVisible());
        EXPECT_FALSE(panel.controller.resolveCallHandler) << "nobody can report this panel again";
    }
}

TEST(IncomingCallPanel, slidesInFromBeyondTheRightEdge)
{
    const QSize panel(360, 96);
    // The start x is the right edge of the whole screen. Except on the narrow screen, the target x
    // is the right edge of the available area less 376, the panel's 360 and a margin of 16: 1920 -
    // 376 = 1544, and with the right panel 1800 - 376 = 1424.
    struct Case {
        const char* name;
        QRect screen;
        QRect available;
        QPoint start;
        QPoint target;
    } cases[] = {
        { "no dock", { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1080 }, { 1920, 0 }, { 1544, 0 } },
        { "top bar", { 0, 0, 1920, 1080 }, { 0, 28, 1920, 1052 }, { 1920, 28 }, { 1544, 28 } },
        { "bottom dock", { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1000 }, { 1920, 64 }, { 1544, 64 } },
        { "right panel", { 0, 0, 1920, 1080 }, { 0, 0, 1800, 1080 }, { 1920, 0 }, { 1424, 0 } },
        { "second screen", { 1920, 0, 1280, 720 }, { 1920, 0, 1280, 720 }, { 3200, 0 }, { 2824, 0 } },
        { "narrow screen", { 0, 0, 300, 200 }, { 0, 0, 300, 200 }, { 300, 0 }, { 344, 0 } },
    };
    for (const auto& c : cases) {
        const auto geometry = IncomingCallController::slideInGeometry(c.screen, c.available, panel);
        EXPECT_EQ(geometry.start, c.start) << c.name;
        EXPECT_EQ(geometry.target, c.target) << c.name;
    }

    // The table covers the arithmetic; this part checks that a real window gets there. The
    // expected position uses the size of the view as laid out, not the 360 by 96 above.
    ShownPanel shown(std::nullopt);
    QScreen* screen = QGuiApplication::primaryScreen();
    const auto expected = IncomingCallController::slideInGeometry(
        screen->geometry(), screen->availableGeometry(), shown.controller.view()->size());
    EXPECT_TRUE(waitUntil([&] { return shown.windowController.window()->pos() == expected.target; }))
        << "ends at the target after the animation";
}

// Only the incoming-call panel, the real one.
struct PanelOnlyFactory : WindowFactory {
    // Every other window and model comes back null, so a test using this factory must stay with
    // the incoming-call panel.
    std::unique_ptr<RBWindowController> instantiateController(const QString&) override { return nullptr; }
    std::unique_ptr<IncomingCallWindowController> makeIncomingCallWindowController(QWidget* window) override
    {
        return std::make_unique<IncomingCallWindowController>(window);
    }
    std::unique_ptr<IncomingCallController> loadIncomingCallController(const QString&) override
    {
        return std::make_unique<IncomingCallController>();
    }
    std::unique_ptr<DynamicIsland> makeDynamicIslandWindowController(QScreen*, QObject*, QObject*) override
    {
        return nullptr;
    }
    std::unique_ptr<ContactsViewModel> makeContactsViewModel() override { return nullptr; }
    std::unique_ptr<MessagesViewModel> makeMessagesViewModel(int) override { return nullptr; }
    QWidget* makeContactsView(std::unique_ptr<ContactsViewModel>, std::unique_ptr<MessagesViewModel>) override
    {
        return nullptr;
    }
    QWidget* makeSettingsView() override { return nullptr; }
};

TEST(IncomingCallPanel, aPanelAnsweredByTheUserIsNotAnsweredAgainWhenTheWindowManagerClosesIt)
{
    WindowManager::Dependencies dependencies;
    dependencies.factory = std::make_shared<PanelOnlyFactory>();
    WindowManager manager(dependencies);
    std::vector<Result> results;
    manager.showIncomingCall({ "u1", "Ada", std::nullopt }, [&](Result result) { results.push_back(result); });
    auto* panel = manager.incomingCallWindow();
    ASSERT_NE(panel, nullptr);
    // The label and the button are looked up by object name, so renaming them in the panel breaks
    // this test.
    EXPECT_EQ(panel->view()->findChild<QLabel*>("titleLabel")->text(), "Ada is calling");
    panel->view()->findChild<QPushButton*>("acceptButton")->click();
    // The click has already reported accept, so the decline passed here must be dropped: results
    // still holds one entry.
    manager.closeIncomingCallWindow(Result::decline);
    EXPECT_EQ(results, std::vector { Result::accept });

    manager.showIncomingCall({ "u2", "Bo", std::nullopt }, [&](Result result) { results.push_back(result); });
    // Nobody has answered the second panel, so closing it does report. Without a result of its
    // own, the close counts as declined by the other side.
    manager.closeIncomingCallWindow(std::nullopt);
    EXPECT_EQ(results, (std::vector { Result::accept, Result::declinedByRemote })) << "a withdrawn call";
}

} // namespace
} // namespace kalvo
