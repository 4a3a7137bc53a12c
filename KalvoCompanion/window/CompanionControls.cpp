/*
 * Links the companion window's view controller with its rows of buttons, in both directions. The
 * environment turns the controller's requests for a panel layout, a person's details or upload
 * spinners into changes on the button and navigation controllers. The handler takes clicks and
 * arrows from those two and passes them to the view controller, whose microphone, screen-share and
 * camera flags it copies back onto the buttons. The button and navigation controllers are held
 * through QPointer and tested before use, while the view controller is a plain reference and must
 * outlive the handler's use of it.
 */
#include "CompanionControls.h"

#include "KalvoCompanion/shell/windows/WindowManager.h"
#include "LiveMentorViewController.h"

namespace kalvo {

CompanionWindowEnvironment::CompanionWindowEnvironment(
    Dependencies dependencies, CompanionButtonsController& buttons, CompanionNavigationController& navigation)
    : ProgramWindowEnvironment(dependencies)
    , m_buttons(&buttons)
    , m_navigation(&navigation)
{
}

void CompanionWindowEnvironment::setPanelMode(const PanelMode& mode)
{
    // The idle layout is the fallback for each kind not named below, and the one case where
    // isRealUser counts: a webRTCCall mode with isRealUser set still ends as webRTCCall().
    CompanionButtonsController::Mode panel = CompanionButtonsController::Mode::initial(mode.isRealUser);
    if (mode.kind == PanelMode::Kind::mentorSession)
        panel = CompanionButtonsController::Mode::mentorSession();
    else if (mode.kind == PanelMode::Kind::webRTCCall)
        panel = CompanionButtonsController::Mode::webRTCCall();
    // Tested separately from the navigation, so that either row still gets the new layout once the
    // other has been destroyed.
    if (m_buttons)
        m_buttons->currentMode = panel;
    if (m_navigation)
        m_navigation->currentMode = panel;
}

void CompanionWindowEnvironment::showUserInfo(const UserInfoModel& person)
{
    // The panel gets its own copy, so the caller's object need not outlive this call.
    if (m_navigation)
        m_navigation->userInfo = std::make_shared<UserInfoModel>(person);
}

void CompanionWindowEnvironment::startUploadSpinners()
{
    if (m_buttons)
        m_buttons->startUploadSpinners();
}

CompanionButtonsHandler::CompanionButtonsHandler(LiveMentorViewController& controller,
    CompanionButtonsController& buttons, CompanionNavigationController& navigation, QObject* parent)
    : QObject(parent)
    , m_controller(controller)
    , m_buttons(&buttons)
{
    buttons.setDelegate(this);
    navigation.setDelegate(this);
    // The controller's own flags lead; the buttons show them.
    CompanionButtonsState& state = controller.buttonsState();
    // Copies one way, from the controller's flag to the button's. The callback captures this, so
    // the subscription is kept in a member of the handler.
    auto mirror = [this](platform::Published<bool>& from, platform::Published<bool> CompanionButtonsController::*to) {
        m_subscriptions.push_back(from.subscribe([this, to](const bool& value) {
            if (m_buttons)
                (m_buttons.data()->*to) = value;
        }));
    };
    mirror(state.isMuteSelected, &CompanionButtonsController::isMuteSelected);
    mirror(state.isMuteIgnoreClicks, &CompanionButtonsController::isMuteIgnoreClicks);
    mirror(state.isShareScreenDisabled, &CompanionButtonsController::isShareScreenDisabled);
    mirror(state.isShareScreenSelected, &CompanionButtonsController::isShareScreenSelected);
    mirror(state.isCameraIgnoreClicks, &CompanionButtonsController::isCameraIgnoreClicks);
}

CompanionButtonsHandler::~CompanionButtonsHandler() = default;

void CompanionButtonsHandler::showAttachments(QWidget* sender)
{
    m_controller.environment().showAttachmentsPopover(sender, m_controller.activity());
}

void CompanionButtonsHandler::closeAttachmentsPopover()
{
    m_controller.environment().closeAttachmentsPopover();
}

void CompanionButtonsHandler::startCompanionSession(QWidget*)
{
    m_controller.startCompanionSession();
}

void CompanionButtonsHandler::callCompanionOwner(QWidget*)
{
    // With no companion shown the click does nothing; otherwise the local reference holds the
    // companion while its id is used.
    if (const MentorInfoRef shown = m_controller.mentor())
        m_controller.performCallAction(shown->id(), true);
}

void CompanionButtonsHandler::handleEndButton()
{
    m_controller.handleEndButton();
}

void CompanionButtonsHandler::setMicrophoneMuted(bool muted)
{
    m_controller.setMicrophoneMuted(muted);
}

void CompanionButtonsHandler::setCallMicrophoneMuted(bool muted)
{
    // Calls are not part of the program yet: the call microphone follows the companion's.
    m_controller.setMicrophoneMuted(muted);
}

void CompanionButtonsHandler::showContacts(QWidget*)
{
    WindowManager::shared().showContactsWindow();
}

void CompanionButtonsHandler::showPreviousCompanion()
{
    m_controller.showPreviousCompanion();
}

void CompanionButtonsHandler::showNextCompanion()
{
    m_controller.showNextCompanion();
}

} // namespace kalvo
