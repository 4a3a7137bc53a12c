#include "CompanionControls.h"

#include "KalvoCompanion/shell/windows/WindowManager.h"
#include "LiveMentorViewController.h"

#include <QFileDialog>

namespace kalvo {

CompanionWindowEnvironment::CompanionWindowEnvironment(Dependencies dependencies, CompanionButtonsController& buttons)
    : ProgramWindowEnvironment(dependencies)
    , m_buttons(&buttons)
{
}

void CompanionWindowEnvironment::setPanelMode(const PanelMode& mode)
{
    if (!m_buttons)
        return;
    switch (mode.kind) {
    case PanelMode::Kind::initial:
        m_buttons->currentMode = CompanionButtonsController::Mode::initial(mode.isRealUser);
        return;
    case PanelMode::Kind::mentorSession:
        m_buttons->currentMode = CompanionButtonsController::Mode::mentorSession();
        return;
    case PanelMode::Kind::webRTCCall:
        m_buttons->currentMode = CompanionButtonsController::Mode::webRTCCall();
        return;
    }
}

void CompanionWindowEnvironment::startUploadSpinners()
{
    if (m_buttons)
        m_buttons->startUploadSpinners();
}

CompanionButtonsHandler::CompanionButtonsHandler(
    LiveMentorViewController& controller, CompanionButtonsController& buttons, QObject* parent)
    : QObject(parent)
    , m_controller(controller)
    , m_buttons(&buttons)
{
    buttons.setDelegate(this);
    // The controller's own flags lead; the buttons show them.
    CompanionButtonsState& state = controller.buttonsState();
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
    const QString path
        = QFileDialog::getOpenFileName(sender ? sender->window() : nullptr, QStringLiteral("Choose a file to discuss"),
            QString(), QStringLiteral("Images and PDF (*.jpg *.jpeg *.png *.heic *.pdf)"));
    if (!path.isEmpty())
        m_controller.uploadFileForDiscussion(path);
}

void CompanionButtonsHandler::startCompanionSession(QWidget*)
{
    m_controller.startCompanionSession();
}

void CompanionButtonsHandler::callCompanionOwner(QWidget*)
{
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

} // namespace kalvo
