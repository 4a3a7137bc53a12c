#include "KalvoCompanion/display3d/VeyraWindowController.h"
#include "KalvoCompanion/interfaces/MentorContentView.h"
#include "testing/CoroutineRunner.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QGraphicsOpacityEffect>

#include <gtest/gtest.h>

#include <algorithm>

namespace kalvo {
namespace {

using testing_support::waitUntil;

class ContentView : public MentorContentView {
public:
    void stopLiveSession(StopReason) override { }
};

class Companion : public MentorViewController {
public:
    QWidget* view() const override { return m_view.get(); }
    MentorContentView* contentView() const override { return m_content; }
    Activity activity() const override { return Activity::idle; }
    QObject* navigationController() const override { return nullptr; }
    QObject* buttonsController() const override { return nullptr; }
    bool isEmbedded() const override { return false; }
    void performMentorAction(const MentorRowAction&) override { }
    QCoro::Task<> performCallAction(QString, bool) override { co_return; }
    ~Companion() override { delete m_content.data(); }

private:
    std::unique_ptr<QWidget> m_view = std::make_unique<QWidget>();
    QPointer<ContentView> m_content = new ContentView;
};

// True while a fade of the overlay still runs.
bool fading(QWidget* overlay)
{
    const auto animations = overlay->findChildren<QAbstractAnimation*>();
    return std::any_of(animations.begin(), animations.end(),
        [](QAbstractAnimation* animation) { return animation->state() != QAbstractAnimation::Stopped; });
}

TEST(VeyraWindow, ClockText)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(VeyraViewController::formatTime(QTime(9, 5), english), "9:05 AM");
    EXPECT_EQ(VeyraViewController::formatTime(QTime(21, 30), english), "9:30 PM");
}

TEST(VeyraWindow, EmbedsTheCompanionUnderTheIdleOverlay)
{
    auto controller = VeyraWindowController::make();
    ASSERT_TRUE(controller->prefersCurrentScreen());
    VeyraViewController* content = controller->veyraViewController();
    ASSERT_TRUE(content);
    platform::Published<bool> idle { true };
    content->idleMode = &idle;
    content->now = [] { return QTime(9, 5); };
    std::optional<VeyraDevice> device = VeyraDevice { DisplayInfo { 2, "DP-2", "Veyra" }, VeyraDevice::Version::v0 };
    content->connectedDevice = [&] { return device; };
    QWidget* window = controller->window();
    window->resize(400, 400);
    window->show();

    // Idle already on: the overlay is there at once and the time arrives with the first value.
    ASSERT_TRUE(content->idleOverlayVC);
    ASSERT_TRUE(waitUntil([&] { return content->idleOverlayVM.currentTime().startsWith("9:05"); }));
    EXPECT_TRUE(content->timer && content->timer->isActive());
    QPointer<VeyraIdleOverlayView> overlay = content->idleOverlayVC;
    EXPECT_NEAR(overlay->clockCentre().y(), 0.71 * overlay->height(), 1e-9);

    // Embedded after the overlay: below it; on a v0 accessory 18 points lower at full height.
    Companion companion;
    content->embed(&companion);
    MentorContentView* companionView = companion.contentView();
    EXPECT_EQ(companionView->windowDisplayMode(), WindowMode::external);
    EXPECT_EQ(companionView->parentWidget(), content->view());
    EXPECT_EQ(companionView->geometry(), content->view()->rect().translated(0, 18));
    const auto siblings = content->view()->children();
    EXPECT_LT(siblings.indexOf(companionView), siblings.indexOf(overlay.data()));

    // A second idle value: same overlay brought to the front, no second one. Its arrival restarts
    // the clock.
    const QTimer* clock = content->timer;
    idle = true;
    ASSERT_TRUE(waitUntil([&] { return content->timer && content->timer.data() != clock; }));
    EXPECT_EQ(content->idleOverlayVC, overlay);
    int overlays = 0;
    for (QObject* child : content->view()->children())
        overlays += dynamic_cast<VeyraIdleOverlayView*>(child) != nullptr;
    EXPECT_EQ(overlays, 1);

    // Off: the clock stops and the overlay fades out, then goes.
    idle = false;
    ASSERT_TRUE(waitUntil([&] { return !content->timer; }));
    ASSERT_TRUE(waitUntil([&] { return !content->idleOverlayVC; }));

    // A show during a fade-out keeps the overlay.
    idle = true;
    ASSERT_TRUE(waitUntil([&] { return !content->idleOverlayVC.isNull(); }));
    overlay = content->idleOverlayVC;
    content->setIdleOverlayVisible(false);
    content->setIdleOverlayVisible(true);
    // Both fades have run their course.
    ASSERT_TRUE(waitUntil([&] { return !overlay || !fading(overlay); }));
    EXPECT_EQ(content->idleOverlayVC, overlay);
    EXPECT_TRUE(overlay);

    content->removeMentorViewController();
    EXPECT_FALSE(companionView->parentWidget());
    EXPECT_TRUE(content->children().empty());
    content->removeMentorViewController(); // nothing embedded: nothing happens

    // A v1 accessory (or none) fills the window.
    device->version = VeyraDevice::Version::v1;
    content->embed(&companion);
    EXPECT_EQ(companionView->geometry(), content->view()->rect());
    content->removeMentorViewController();

    window->hide();
    EXPECT_FALSE(content->timer);
    EXPECT_TRUE(content->observableSubscribers.empty());
}

} // namespace
} // namespace kalvo
