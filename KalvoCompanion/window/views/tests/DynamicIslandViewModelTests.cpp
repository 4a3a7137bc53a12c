#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"
#include "KalvoCompanion/window/views/DynamicIslandViewModel.h"
#include "platform/core/NotificationCenter.h"
#include "testing/WaitChecks.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace kalvo;
using Status = DynamicIslandViewModel::Status;
using OpenReason = DynamicIslandViewModel::OpenReason;

namespace {

// Records what the island asks of the handler.
class Handler : public QObject, public MentorButtonsHandler {
public:
    int closeAttachmentsCalls = 0;
    void closeAttachmentsPopover() override { ++closeAttachmentsCalls; }
    void showAttachments(QWidget*) override { }
    void messageButtonClicked() override { }
    void toggleScreenSharing(bool) override { }
    void toggleCallCamera() override { }
    void shareCameraButtonClicked() override { }
    void startCompanionSession(QWidget*) override { }
    void callCompanionOwner(QWidget*) override { }
    void handleEndButton() override { }
    void setMicrophoneMuted(bool) override { }
    void setCallMicrophoneMuted(bool) override { }
    void showContacts(QWidget*) override { }
};

// Transition 200 ms, automatic close 400 ms, shortcut quiet time 1 s.
constexpr DynamicIslandViewModel::Timing fast { 10, 200, 400, 1000 };

struct Island {
    CompanionButtonsController buttons;
    CompanionNavigationController navigation;
    Handler handler;
    DynamicIslandViewModel vm;
    QStringList posted;
    platform::Subscription start = platform::NotificationCenter::defaultCenter().addObserver(
        DynamicIslandViewModel::didStartHoveringNotification, [this](const auto& n) { posted << n.name; });
    platform::Subscription end = platform::NotificationCenter::defaultCenter().addObserver(
        DynamicIslandViewModel::didEndHoveringNotification, [this](const auto& n) { posted << n.name; });

    explicit Island(DynamicIslandViewModel::Timing timing = fast, MentorInfoRef current = nullptr)
        : vm(
            QRectF(0, 0, 1512, 982), buttons, navigation, islandgeometry::hoverInset, std::move(current), false, timing)
    {
        buttons.setDelegate(&handler);
        vm.screenRect = QRectF(0, 0, 1512, 982);
        vm.deviceNotchRect = islandgeometry::deviceNotchRect(vm.screenRect(), islandgeometry::fallbackNotchSize);
    }
    void move(QPointF p) { EventMonitors::shared().sendMouseLocation(p); }
};

MentorInfoRef companion(const QString& id)
{
    Mentor details;
    details.mentorId = id;
    return std::make_shared<MentorInfo>(details);
}

const QPointF inNotch(756, 970);
const QPointF besideNotch(756 + 75 + 3, 970); // inside the 4-point hover margin
const QPointF inOpenedIsland(756, 900);
const QPointF elsewhere(100, 100);

} // namespace

TEST(DynamicIslandViewModel, HoverNotificationsOnlyOnChange)
{
    Island island;
    island.move(elsewhere);
    island.vm.setUpSubscriptions();
    EXPECT_EQ(island.posted, QStringList { "DynamicIslandDidEndHovering" });
    island.move(inNotch);
    island.move(besideNotch);
    island.move(inNotch);
    island.move(elsewhere);
    island.move(QPointF(101, 100));
    EXPECT_EQ(island.posted,
        (QStringList {
            "DynamicIslandDidEndHovering", "DynamicIslandDidStartHovering", "DynamicIslandDidEndHovering" }));
    // Subscriptions ended: nothing more.
    island.vm.cancelSubscriptions();
    island.move(inNotch);
    EXPECT_EQ(island.posted.size(), 3);
}

TEST(DynamicIslandViewModel, OpensOnHoverAndClosesAfterThePointerLeaves)
{
    Island island;
    island.move(elsewhere);
    island.vm.setUpSubscriptions();
    island.move(besideNotch);
    EXPECT_EQ(island.vm.status(), Status::opened);
    EXPECT_EQ(island.vm.openReason(), OpenReason::hover);

    // Moving about inside the opened island keeps postponing the close, which then does nothing.
    island.move(inOpenedIsland);
    // The close has come.
    ASSERT_TRUE_SOON(!island.vm.pendingCloseMs());
    EXPECT_EQ(island.vm.status(), Status::opened);

    island.move(elsewhere);
    EXPECT_EQ(island.vm.status(), Status::opened);
    EXPECT_TRUE(island.vm.pendingCloseMs());
    ASSERT_EQ_WITHIN(island.vm.status(), Status::closed, 3000);
    EXPECT_EQ(island.vm.openReason(), OpenReason::unknown);
    EXPECT_EQ(island.handler.closeAttachmentsCalls, 1);

    // Within the transition after a close the notch does not reopen the island.
    island.move(inNotch);
    EXPECT_EQ(island.vm.status(), Status::closed);
    ASSERT_TRUE_WITHIN(!island.vm.inProcess(), 2000);
    island.move(besideNotch);
    EXPECT_EQ(island.vm.status(), Status::opened);
}

TEST(DynamicIslandViewModel, StatusMenuHoldsTheIslandOpen)
{
    Island island;
    island.move(elsewhere);
    island.vm.setUpSubscriptions();
    island.move(inNotch);
    island.buttons.popoverWillShow();
    island.move(elsewhere);
    // The close has come.
    ASSERT_TRUE_SOON(!island.vm.pendingCloseMs());
    EXPECT_EQ(island.vm.status(), Status::opened);
    island.buttons.popoverDidClose();
    ASSERT_EQ_WITHIN(island.vm.status(), Status::closed, 3000);
}

TEST(DynamicIslandViewModel, BootShowAndCompanionChanges)
{
    // A close a second after the opening: well after its transition, even on a busy machine.
    const MentorInfoRef first = companion("m-1"), second = companion("m-2"), third = companion("m-3");
    Island island({ 10, 100, 1000, 1000 }, first);
    EXPECT_EQ(island.vm.currentMentor(), first) << "the store's companion at creation";
    std::function<void(const MentorInfoRef&)> companionChanged;
    island.vm.setUpSubscriptions([&](std::function<void(const MentorInfoRef&)> onChange) {
        companionChanged = std::move(onChange);
        return platform::Subscription([&] { companionChanged = nullptr; });
    });
    EXPECT_EQ(island.vm.currentMentor(), first) << "subscribing is no change";
    island.vm.open(OpenReason::boot, true);
    EXPECT_EQ(island.vm.status(), Status::closed);
    ASSERT_EQ_WITHIN(island.vm.status(), Status::opened, 3000);
    EXPECT_EQ(island.vm.openReason(), OpenReason::boot);
    ASSERT_EQ_WITHIN(island.vm.status(), Status::closed, 3000);

    // A companion change shows the new companion and closes an open island after the delay.
    ASSERT_TRUE_WITHIN(!island.vm.inProcess(), 2000);
    island.vm.open(OpenReason::hover);
    ASSERT_EQ(island.vm.status(), Status::opened);
    ASSERT_TRUE(companionChanged);
    companionChanged(second);
    EXPECT_EQ(island.vm.currentMentor(), second);
    EXPECT_GT(island.vm.pendingCloseMs().value_or(0), 850);
    ASSERT_EQ_WITHIN(island.vm.status(), Status::closed, 3000);

    ASSERT_TRUE_WITHIN(!island.vm.inProcess(), 2000);
    // Within a second of a shortcut the change leaves the shortcut's own close in place, but the
    // panel still follows the companion; so does a store left without one.
    island.vm.noteShortcut();
    // The shortcut's close well under way, not yet come.
    ASSERT_TRUE_SOON([&] {
        const auto left = island.vm.pendingCloseMs();
        return left && *left < 750;
    }());
    companionChanged(third);
    EXPECT_EQ(island.vm.currentMentor(), third);
    EXPECT_LT(island.vm.pendingCloseMs().value_or(0), 750);
    companionChanged(nullptr);
    EXPECT_EQ(island.vm.currentMentor(), nullptr);

    island.vm.cancelSubscriptions();
    EXPECT_FALSE(companionChanged);
}
