/*
 * Checks the companion panel's button rows and navigation header on real widgets: a test sets
 * state on a controller and reads the widgets, or clicks a widget and reads what reached the
 * recording handler. Views take their controller by reference and follow its state, so several
 * views on one controller must agree. Each test declares the controller before its views, so that
 * it outlives them. The last test joins both parts in one shown panel and probes which points
 * count as interactive.
 */
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "KalvoCompanion/shell/kit/SpinnerHoverableButton.h"
#include "KalvoCompanion/shell/kit/ToggleButton.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "RecordingHandler.h"

#include <QHBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

using namespace kalvo;
using Mode = CompanionButtonsController::Mode;

namespace {

// The buttons of a row's middle part, left to right.
QList<QWidget*> rowButtons(CompanionButtonsView& view)
{
    QList<QWidget*> buttons;
    // The row nests layouts. Items of the outer layout that hold no layout, such as plain widgets
    // or spacers, are skipped. Every item of an inner layout is added, so a spacer in there would
    // appear as a null entry and fail the comparison.
    auto* outer = view.row()->layout();
    for (int i = 0; i < outer->count(); ++i)
        if (auto* inner = outer->itemAt(i)->layout())
            for (int j = 0; j < inner->count(); ++j)
                buttons << inner->itemAt(j)->widget();
    return buttons;
}

QList<QColor> normalColors(HoverableSymbolButton* button)
{
    return button->colorPalette().normalStateColors;
}

} // namespace

TEST(CompanionButtons, RowsPerMode)
{
    CompanionButtonsController controller;
    CompanionButtonsView view(std::make_unique<CompanionButtonsBuilder>(controller));
    auto& b = view.builder();
    struct Case {
        Mode mode;
        QList<QWidget*> buttons;
    };
    // The expected lists hold the builder's own pointers, so a match proves identity as well as
    // order. One view runs through all the cases, which also shows that a switch leaves no button
    // of the earlier mode in the row. The end button serves both the session and the call row.
    const Case cases[] = {
        { Mode::initial(false), { b.callButton() } },
        { Mode::initial(true), { b.callButton(), b.callVerifiedButton() } },
        { Mode::mentorSession(),
            { b.plusButton(), b.muteButton(), b.shareCameraButton(), b.shareScreenButton(), b.callEndButton() } },
        { Mode::webRTCCall(), { b.rtcMuteButton(), b.cameraButton(), b.messageButton(), b.callEndButton() } },
    };
    for (const auto& c : cases) {
        controller.currentMode = c.mode;
        EXPECT_EQ(rowButtons(view), c.buttons) << int(c.mode.kind) << c.mode.isRealUser;
        // Contacts first and the status/profile button last, in every mode.
        auto* layout = view.layout();
        EXPECT_EQ(layout->itemAt(0)->widget(), b.contactsButton());
        EXPECT_EQ(layout->itemAt(layout->count() - 1)->widget(), view.statusProfileViewButton());
    }
    EXPECT_EQ(b.callButton()->toolTip(), "Call AI Companion");
    EXPECT_EQ(b.callVerifiedButton()->toolTip(), "Live Call");
    EXPECT_EQ(b.contactsButton()->size(), QSize(38, 38));
    // In a call the message button is shown disabled; in a session share-camera is disabled.
    EXPECT_FALSE(b.messageButton()->isEnabled());
    EXPECT_EQ(b.messageButton()->toolTip(), "Coming soon");
    controller.currentMode = Mode::mentorSession();
    EXPECT_FALSE(b.shareCameraButton()->isEnabled());
    EXPECT_TRUE(controller.isShareCameraDisabled());
}

TEST(CompanionButtons, ColoursSurviveModeChanges)
{
    CompanionButtonsController controller;
    CompanionButtonsView view(std::make_unique<CompanionButtonsBuilder>(controller));
    auto& b = view.builder();
    const QList<QColor> filledRed { QColor(Qt::white), CompanionButtonsBuilder::callRed() };
    controller.currentMode = Mode::mentorSession();
    controller.isMuteSelected = true;
    controller.currentMode = Mode::webRTCCall();
    EXPECT_EQ(normalColors(b.callEndButton()), filledRed);
    controller.currentMode = Mode::mentorSession();
    EXPECT_EQ(normalColors(b.callEndButton()), filledRed);
    EXPECT_TRUE(b.muteButton()->isSelected());
    EXPECT_EQ(b.callEndButton()->currentColors(), filledRed);

    controller.currentMode = Mode::initial(true);
    EXPECT_EQ(normalColors(b.callButton()), (QList<QColor> { CompanionButtonsBuilder::callRed(), Qt::white }));
    EXPECT_EQ(
        normalColors(b.callVerifiedButton()), (QList<QColor> { Qt::white, CompanionButtonsBuilder::callGreen() }));
}

TEST(CompanionButtons, RowsStayInStepAndClicksReachTheHandler)
{
    CompanionButtonsController controller;
    viewstest::RecordingHandler handler;
    controller.setDelegate(&handler);
    // The first view is built before the changes and the second after them, so the two cover both
    // paths: following a change and reading the state at construction.
    CompanionButtonsView first(std::make_unique<CompanionButtonsBuilder>(controller));
    // Muted while the mute buttons are not shown: a later session row shows them muted.
    controller.isMuteSelected = true;
    controller.currentMode = Mode::mentorSession();
    CompanionButtonsView second(std::make_unique<CompanionButtonsBuilder>(controller));
    EXPECT_TRUE(first.builder().muteButton()->isSelected());
    EXPECT_TRUE(second.builder().muteButton()->isSelected());
    // State assigned to the controller moves the buttons without a handler call. Were it reported,
    // a handler that answers by setting the state would be called again.
    EXPECT_TRUE(handler.calls.isEmpty());

    // A click flips its own button and asks the handler; the handler's answer reaches both rows.
    first.builder().muteButton()->click();
    // The button was selected, so the click turns it off and the handler is asked for muted =
    // false, which is recorded as 0.
    EXPECT_EQ(handler.calls, QStringList { "setMicrophoneMuted 0" });
    controller.isMuteSelected = false;
    EXPECT_FALSE(second.builder().muteButton()->isSelected());

    // Ignoring clicks: no state change, no call.
    controller.isMuteIgnoreClicks = true;
    second.builder().muteButton()->click();
    EXPECT_FALSE(second.builder().muteButton()->isSelected());
    EXPECT_EQ(handler.calls.size(), 1);

    // Share-screen: every row shows sharing before the handler runs.
    controller.isShareScreenDisabled = false;
    bool sharingShownInOtherRow = false;
    // The click comes from the second row and the hook reads the first, so the new state must have
    // travelled through the shared controller by then.
    handler.onToggleScreenSharing = [&] { sharingShownInOtherRow = first.builder().shareScreenButton()->isSelected(); };
    second.builder().shareScreenButton()->click();
    EXPECT_TRUE(controller.isShareScreenSelected());
    EXPECT_TRUE(sharingShownInOtherRow);

    // Drops the mute and screen sharing entries, so the list below holds just the next three
    // clicks.
    handler.calls.clear();
    first.builder().callEndButton()->click();
    // The plus button wraps the clickable button in a spinner view, so the click goes to the inner
    // button.
    static_cast<HoverableSymbolButton*>(first.builder().plusButton()->button())->click();
    first.builder().contactsButton()->click();
    EXPECT_EQ(handler.calls, (QStringList { "handleEndButton", "showAttachments", "showContacts" }));

    controller.startUploadSpinners();
    EXPECT_TRUE(first.builder().plusButton()->isSpinning());
    EXPECT_TRUE(second.builder().plusButton()->isSpinning());
}

TEST(CompanionButtons, WithoutHandlerClicksDoNothing)
{
    CompanionButtonsController controller;
    controller.currentMode = Mode::mentorSession();
    auto view = std::make_unique<CompanionButtonsView>(std::make_unique<CompanionButtonsBuilder>(controller));
    view->builder().muteButton()->click();
    EXPECT_TRUE(view->builder().muteButton()->isSelected());
    view->builder().callEndButton()->click();
    controller.handleEndButton();
    // A view that is gone drops out of the controller's rows.
    view.reset();
    // Both assignments notify the rows, so they would touch the destroyed view if it were still
    // listed.
    controller.isMuteSelected = true;
    controller.currentMode = Mode::webRTCCall();
    EXPECT_TRUE(controller.buttonViews().empty());
}

TEST(CompanionButtons, FreshRowEnablesShareScreen)
{
    CompanionButtonsController controller;
    controller.currentMode = Mode::mentorSession();
    // Set before the view exists: building the row is what clears the flag, so code that wants
    // sharing disabled has to set it after the view is made.
    controller.isShareScreenDisabled = true;
    CompanionButtonsView view(std::make_unique<CompanionButtonsBuilder>(controller));
    EXPECT_FALSE(controller.isShareScreenDisabled());
    EXPECT_TRUE(view.builder().shareScreenButton()->isEnabled());
}

TEST(CompanionNavigation, HeaderShowsThePerson)
{
    CompanionNavigationController controller;
    CompanionNavigationView header(controller);
    using S = UserInfoModel::Status;
    struct Case {
        std::optional<QString> userID;
        std::optional<QString> jobTitle;
        std::optional<S> status;
        bool seal;
        bool title;
        std::optional<QColor> dot;
    };
    // The seal depends on a user id, the title on a job title that is present and not empty, and
    // the dot on a status. The second case has an id and an empty title: seal shown, title hidden,
    // red dot for busy.
    const Case cases[] = {
        { std::nullopt, "Coach", std::nullopt, false, true, std::nullopt },
        { "u1", "", S::busy, true, false, QColor(255, 59, 48) },
        { "u1", std::nullopt, S::away, true, false, QColor(255, 149, 0) },
        { "u2", "Guide", S::offline, true, true, QColor(142, 142, 147) },
        { "u2", "Guide", S::online, true, true, QColor(52, 199, 89) },
    };
    for (const auto& c : cases) {
        controller.userInfo = std::make_shared<UserInfoModel>(c.userID, "Ada", c.jobTitle, c.status);
        EXPECT_EQ(header.userNameLabel()->text(), "Ada");
        // The header is never shown, so isVisible would be false for each of these widgets;
        // isHidden tells what the view itself decided.
        EXPECT_EQ(!header.badgeImageView()->isHidden(), c.seal);
        EXPECT_EQ(!header.jobTitleLabel()->isHidden(), c.title);
        EXPECT_EQ(!header.statusImageView()->isHidden(), c.dot.has_value());
        EXPECT_EQ(header.statusColor(), c.dot);
    }
    // Changes inside the model show once it is re-assigned.
    auto model = controller.userInfo();
    model->status = S::online;
    controller.userInfo = model;
    EXPECT_EQ(header.statusColor(), QColor(52, 199, 89));
}

TEST(CompanionNavigation, ArrowsFollowTheModeAndReachTheDelegate)
{
    CompanionNavigationController controller;
    CompanionNavigationView header(controller);
    CompanionNavigationView pinned(controller);
    pinned.hideArrowsAlways = true;
    controller.currentMode = Mode::initial(false);
    EXPECT_FALSE(header.leftArrowButton()->isHidden());
    EXPECT_TRUE(pinned.leftArrowButton()->isHidden());
    // A session and a call both take the arrows away; the initial mode set afterwards brings them
    // back, except in the pinned header.
    for (const Mode mode : { Mode::mentorSession(), Mode::webRTCCall() }) {
        controller.currentMode = mode;
        EXPECT_TRUE(header.leftArrowButton()->isHidden());
        EXPECT_TRUE(header.rightArrowButton()->isHidden());
    }
    controller.currentMode = Mode::initial(true);
    EXPECT_FALSE(header.rightArrowButton()->isHidden());
    EXPECT_TRUE(pinned.rightArrowButton()->isHidden());

    header.leftArrowButton()->click(); // no delegate: nothing
    viewstest::RecordingHandler handler;
    controller.setDelegate(&handler);
    header.leftArrowButton()->click();
    header.rightArrowButton()->click();
    EXPECT_EQ(handler.calls, (QStringList { "showPreviousCompanion", "showNextCompanion" }));
}

TEST(CompanionPanel, ArrowsAndButtonsAreInteractive)
{
    CompanionButtonsController buttons;
    CompanionNavigationController navigation;
    buttons.currentMode = Mode::mentorSession();
    buttons.isMuteSelected = true;
    CompanionPanelView panel(buttons, navigation);
    panel.resize(340, 96);
    panel.show();
    // The visibility checks and positions below need a window that is really on screen, so a
    // failure here stops the test.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // Created in a session: the session row at once, with the shared mute state.
    EXPECT_TRUE(panel.buttonsView()->builder().muteButton()->isVisible());
    EXPECT_TRUE(panel.buttonsView()->builder().muteButton()->isSelected());

    buttons.currentMode = Mode::initial(false);
    navigation.currentMode = Mode::initial(false);
    // Lets pending layout work run after the mode change, so the arrow has its final place before
    // it is mapped into panel coordinates.
    QCoreApplication::processEvents();
    QWidget* left = panel.navigationView()->leftArrowButton();
    ASSERT_TRUE(left->isVisible());
    const QRect arrow(left->mapTo(&panel, QPoint(0, 0)), left->size());
    EXPECT_TRUE(panel.isInteractive(arrow.center()));
    // The interactive area reaches past the arrow: two pixels out from its top left corner still
    // count, three do not.
    EXPECT_TRUE(panel.isInteractive(arrow.topLeft() - QPoint(2, 2)));
    EXPECT_FALSE(panel.isInteractive(arrow.topLeft() - QPoint(3, 3)));
    // Both points lie inside the 340 x 96 panel, on its vertical middle line at x = 170, but only
    // the lower one counts. Being inside the panel is not enough to be interactive.
    EXPECT_TRUE(panel.isInteractive(QPoint(170, 76)));
    EXPECT_FALSE(panel.isInteractive(QPoint(170, 28)));

    panel.setHideArrowsAlways(true);
    navigation.currentMode = Mode::initial(true);
    EXPECT_TRUE(left->isHidden());
    // The rectangle was taken while the arrow was shown, so the same point that passed before must
    // now fail.
    EXPECT_FALSE(panel.isInteractive(arrow.center()));
}
