#include "KalvoCompanion/lists/CompanionMenuView.h"
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "KalvoCompanion/shell/kit/SpinnerHoverableButton.h"
#include "KalvoCompanion/shell/kit/ToggleButton.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "WindowTestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using Activity = MentorViewController::Activity;
using Mode = CompanionButtonsController::Mode;

void flush()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

class PanelEnvironment : public RecordingEnvironment {
public:
    void showContactsWindow() override { effects << "contacts"; }
    void showAttachmentsPopover(QWidget* anchor, std::optional<Activity> activity) override
    {
        effects << "attachments:" + anchor->objectName() + " "
                + LiveMentorViewController::toString(activity.value_or(Activity::idle));
    }
    void closeAttachmentsPopover() override { effects << "attachments:close"; }
};

// The companion window's controller with two panels on its controllers, as the window and the
// notch panel show them.
struct PanelFixture {
    std::shared_ptr<PanelEnvironment> environment = std::make_shared<PanelEnvironment>();
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    LiveMentorViewController controller { environment, &session };
    CompanionPanelView window { *controller.buttonsController(), *controller.navigationController() };
    CompanionPanelView island { *controller.buttonsController(), *controller.navigationController() };

    PanelFixture()
    {
        session.playerView = &player;
        environment->cached = { makeMentor("m-1", QStringLiteral("owner-1")), makeMentor("m-2") };
        environment->current = environment->cached[0];
        controller.showMentor(environment->cached[0]);
        flush();
        environment->take();
    }
    CompanionButtonsBuilder& buttons(CompanionPanelView& panel) { return panel.buttonsView()->builder(); }
};

TEST(PanelWiring, ButtonsAndArrowsDriveTheControllerAndEveryPanelFollows)
{
    PanelFixture fixture;
    auto& controller = fixture.controller;
    auto& environment = *fixture.environment;
    auto& session = fixture.session;
    auto& window = fixture.buttons(fixture.window);
    auto& island = fixture.buttons(fixture.island);

    // The shown person: a real user, so "Live Call" follows the call button; arrows to switch.
    EXPECT_EQ(controller.buttonsController()->currentMode.value(), Mode::initial(true));
    EXPECT_EQ(fixture.island.navigationView()->userNameLabel()->text(), "Ada Lovelace");
    EXPECT_FALSE(fixture.island.navigationView()->badgeImageView()->isHidden());
    EXPECT_FALSE(fixture.island.navigationView()->rightArrowButton()->isHidden());
    fixture.island.navigationView()->rightArrowButton()->click();
    EXPECT_EQ(environment.take(), QStringList { "current:m-2" });
    environment.current = environment.cached[0];
    island.contactsButton()->click();
    island.callVerifiedButton()->click();
    EXPECT_EQ(environment.take(), (QStringList { "contacts", "startCall:m-1" }));

    // Calling the companion: every panel shows the session row, without arrows.
    window.callButton()->click();
    EXPECT_EQ(controller.activity(), Activity::talkingToMentor);
    EXPECT_EQ(controller.buttonsController()->currentMode.value(), Mode::mentorSession());
    EXPECT_TRUE(fixture.island.navigationView()->rightArrowButton()->isHidden());
    EXPECT_FALSE(island.shareCameraButton()->isEnabled());
    flush();
    environment.take();

    // Mute in one panel: the microphone is muted and both panels show it.
    window.muteButton()->click();
    EXPECT_TRUE(session.isVoiceProcessingInputMuted.load());
    EXPECT_TRUE(window.muteButton()->isSelected());
    EXPECT_TRUE(island.muteButton()->isSelected());
    island.muteButton()->click();
    EXPECT_FALSE(session.isVoiceProcessingInputMuted.load());
    EXPECT_FALSE(window.muteButton()->isSelected());
    EXPECT_EQ(environment.take(), QStringList(2, QStringLiteral("event:regular_session_mute_btn_clicked")));

    // The plus button opens the attachments popover over itself; closing the island closes it.
    auto* plus = static_cast<HoverableSymbolButton*>(island.plusButton()->button());
    plus->setObjectName("plus");
    plus->click();
    controller.buttonsController()->closeAttachmentsPopover();
    EXPECT_EQ(environment.take(),
        (QStringList {
            "event:regular_session_upload_btn_clicked", "attachments:plus talkingToMentor", "attachments:close" }));

    // Sharing the screen starts a capture; its end clears the button in every panel.
    ASSERT_TRUE(island.shareScreenButton()->isEnabled());
    island.shareScreenButton()->click();
    EXPECT_TRUE(window.shareScreenButton()->isSelected());
    window.shareScreenButton()->click();
    flush();
    EXPECT_EQ(environment.take(), (QStringList { "capture:start", "capture:stop" }));
    EXPECT_FALSE(window.shareScreenButton()->isSelected());
    EXPECT_FALSE(island.shareScreenButton()->isSelected());

    // The session holds the microphone: the mute buttons ignore clicks meanwhile.
    controller.buttonsController()->isMuteIgnoreClicks = true;
    window.muteButton()->click();
    EXPECT_FALSE(session.isVoiceProcessingInputMuted.load());
    controller.buttonsController()->isMuteIgnoreClicks = false;

    // The end button ends the session; the call row and the arrows come back.
    window.muteButton()->click();
    island.callEndButton()->click();
    EXPECT_EQ(controller.activity(), Activity::idle);
    EXPECT_EQ(controller.buttonsController()->currentMode.value(), Mode::initial(true));
    EXPECT_FALSE(island.muteButton()->isSelected()) << "the microphone is given back unmuted";
    EXPECT_FALSE(fixture.island.navigationView()->rightArrowButton()->isHidden());

    // A call: the call row; its mute reaches the call's microphone.
    environment.state = CallState::calling;
    controller.handleCallStateChange(CallState::calling);
    EXPECT_EQ(controller.buttonsController()->currentMode.value(), Mode::webRTCCall());
    EXPECT_FALSE(window.messageButton()->isEnabled());
    environment.take();
    window.rtcMuteButton()->click();
    EXPECT_TRUE(island.rtcMuteButton()->isSelected());
    EXPECT_EQ(environment.take(), (QStringList { "callMic:0", "event:call_session_mute_btn_clicked" }));
}

TEST(PanelWiring, StatusMenuAndUploadSpinnersShowOnEveryPanel)
{
    PanelFixture fixture;
    auto& buttons = *fixture.controller.buttonsController();

    // The status/profile button of each row is the real one, reporting its popover.
    auto* status
        = dynamic_cast<CompanionStatusProfileViewButton*>(fixture.window.buttonsView()->statusProfileViewButton());
    ASSERT_NE(status, nullptr);
    status->statusButtonClicked();
    EXPECT_TRUE(buttons.isStatusMenuShown.value());
    status->popover()->hide();
    EXPECT_FALSE(buttons.isStatusMenuShown.value());

    // Overlapping uploads: the plus buttons come back as they were once the spinners stop.
    buttons.currentMode = Mode::mentorSession();
    SpinnerHoverableButton* plus = fixture.buttons(fixture.island).plusButton();
    const QString image = plus->button()->image()->symbol.name();
    buttons.startUploadSpinners();
    buttons.startUploadSpinners();
    EXPECT_TRUE(plus->isSpinning());
    EXPECT_FALSE(plus->button()->isEnabled());
    buttons.stopUploadSpinners();
    EXPECT_FALSE(plus->isSpinning());
    EXPECT_TRUE(plus->button()->isEnabled());
    EXPECT_EQ(plus->button()->image()->symbol.name(), image);
}

} // namespace
