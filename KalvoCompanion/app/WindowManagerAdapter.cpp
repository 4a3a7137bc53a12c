/*
 * Passes window requests on to a WindowManager held by reference, which must stay alive for as
 * long as calls are made here. State queries read the manager's state at the time of the call, so
 * nothing can go stale. The login window controller is the one thing kept here: a QPointer holds
 * it and turns null by itself when the controller is destroyed elsewhere.
 */
#include "WindowManagerAdapter.h"

#include "KalvoCompanion/account/identity/LoginWindowController.h"
#include "KalvoCompanion/application/WindowManager.h"

namespace kalvo {

WindowManagerAdapter::WindowManagerAdapter(WindowManager& manager)
    : m_manager(manager)
{
}

WindowManagerAdapter::~WindowManagerAdapter()
{
    // Deleted at once, since deleteLater() would need an event loop that still runs. After a close
    // the pointer is null and this does nothing.
    delete m_loginWindowController.data();
}

void WindowManagerAdapter::closeLoginWindowController()
{
    LoginWindowController* controller = m_loginWindowController;
    if (!controller)
        return;
    // Cleared before close(), so code that the close runs finds no login window stored and a
    // nested call returns early.
    m_loginWindowController = nullptr;
    controller->close();
    controller->deleteLater();
}

void WindowManagerAdapter::closeVeyraWindowController()
{
    if (auto* controller = m_manager.veyraWindowController())
        controller->close();
}

void WindowManagerAdapter::showMentorWindow()
{
    m_manager.showMentorWindow();
}

void WindowManagerAdapter::suggestDigitalTwinIfNeeded()
{
    m_manager.suggestDigitalTwinIfNeeded();
}

void WindowManagerAdapter::closeAllWindows()
{
    m_manager.closeAllWindows();
}

void WindowManagerAdapter::showSettingsWindow()
{
    m_manager.showSettingsWindow();
}

void WindowManagerAdapter::showContactsWindow()
{
    m_manager.showContactsWindow();
}

void WindowManagerAdapter::showCompanionOnDesktop()
{
    m_manager.showCompanionOnDesktop();
}

void WindowManagerAdapter::activateVeyraModeIfReady()
{
    m_manager.activateVeyraModeIfReady();
}

bool WindowManagerAdapter::isVeyraModeActive() const
{
    return m_manager.state().isVeyraModeActive();
}

bool WindowManagerAdapter::isVeyraScreenConnected() const
{
    return m_manager.state().isVeyraScreenConnected();
}

void WindowManagerAdapter::clearMentorChangeAnimationDirection()
{
    if (auto* window = m_manager.mentorWindowController()) {
        if (auto* controller = window->mentorViewController())
            controller->mentorChangeAnimationDirection.reset();
    }
}

LoginWindowController* WindowManagerAdapter::loginWindowController()
{
    return m_loginWindowController;
}

void WindowManagerAdapter::setLoginWindowController(LoginWindowController* controller)
{
    // Whatever is stored here is later deleted by the close or the destructor.
    m_loginWindowController = controller;
}

} // namespace kalvo
