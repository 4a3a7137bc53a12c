// The 3D display side of the window manager: the accessory list, consent, and moving the
// companion between the desktop and the 3D display window.
#include "KalvoCompanion/shell/kit/WindowPlacement.h"
#include "WindowManager.h"
#include "platform/core/Json.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

namespace kalvo {

namespace {

// A view's alpha: 1 removes the effect so that nothing is composited in the normal case.
void setAlphaValue(QWidget* view, qreal alpha)
{
    if (!view)
        return;
    // The widget owns its effect and deletes it when another one or null is set, so no clean-up is
    // needed here.
    if (alpha >= 1.0) {
        view->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    // An opacity effect that is already installed is reused, so repeated calls with a value below
    // 1 change just its opacity.
    if (!effect) {
        effect = new QGraphicsOpacityEffect(view);
        view->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

// The content view fills its container with no inset.
void pinToAllEdges(QWidget* container, QWidget* content)
{
    // A widget accepts a single layout, so one of another kind has to be deleted before the grid
    // can be installed. Deleting a layout leaves the widgets it arranged alive.
    auto* layout = qobject_cast<QGridLayout*>(container->layout());
    if (!layout) {
        delete container->layout();
        layout = new QGridLayout(container);
    }
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content, 0, 0);
    // Adding the content to the layout makes it a child of the container, and a widget moved to a
    // new parent can be left hidden, so it is shown explicitly.
    content->show();
}

} // namespace

void WindowManager::observeVeyraDevices()
{
    auto* devices = m_dependencies.veyraDeviceManager;
    if (!devices)
        return;
    QPointer<WindowManager> weakSelf = this;
    subscribers.push_back(devices->state().veyraDevices.subscribe([weakSelf](const std::vector<VeyraDevice>& list) {
        if (!weakSelf)
            return;
        // Only the first accessory in the list counts: [A, B] gives A. An empty list becomes no
        // value, which handleVeyraDevice takes as a disconnect.
        weakSelf->handleVeyraDevice(list.empty() ? std::nullopt : std::optional<VeyraDevice>(list.front()));
    }));
}

// Gives null when no connected screen matches the display's output name; both callers log that and
// stop.
QScreen* WindowManager::screenForDisplay(const DisplayInfo& display) const
{
    return screenNamed(display.outputName, QGuiApplication::screens());
}

void WindowManager::handleVeyraDevice(const std::optional<VeyraDevice>& device)
{
    if (!device) {
        // The device is cleared before the companion moves back, so an activateVeyraModeIfReady
        // call set off by the steps below finds no device and returns.
        setVeyraDevice(std::nullopt);
        if (m_veyraWindowController)
            m_veyraWindowController->hide(this);
        showCompanionOnDesktop();
        return;
    }
    // While a device is held, further list changes have no effect here. If the list goes from [A]
    // to [B, A], A stays the current device until the list becomes empty.
    if (m_veyraDevice)
        return;
    setVeyraDevice(device);
    QScreen* screen = screenForDisplay(device->display);
    if (!screen) {
        logger.logError(QStringLiteral("No screen for the 3D display %1").arg(device->display.outputName));
        return;
    }
    if (!m_veyraWindowController) {
        auto* factory = m_dependencies.factory.get();
        std::unique_ptr<RBWindowController> made;
        if (factory)
            made = factory->instantiateController(WindowFactory::veyraWindowControllerIdentifier);
        if (auto* controller = dynamic_cast<VeyraWindowController*>(made.get())) {
            made.release();
            m_veyraWindowController.reset(controller);
        }
    }
    if (!m_veyraWindowController)
        return;
    // Changing the window flags hides a window that is already visible, so all of this setup has
    // to come before the show() call further down.
    if (QWidget* window = m_veyraWindowController->window()) {
        // Full screen on the accessory, above everything, with no frame of its own.
        window->setWindowFlags(window->windowFlags() | Qt::Window | Qt::FramelessWindowHint);
        applyWindowLevel(window, WindowLevel::status);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, Qt::black);
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        window->setScreen(screen);
        // The full geometry is used, not the available one, so panels and docks reserve no space.
        // A screen at (1920, 0) of 2560 by 1440 gets exactly that rectangle.
        window->setGeometry(screen->geometry());
    }
    m_veyraWindowController->show(this);
    // Comes last because entering 3D mode needs m_veyraWindowController, and returns at once
    // without it.
    activateVeyraModeIfReady();
}

void WindowManager::setVeyraDevice(std::optional<VeyraDevice> device)
{
    m_veyraDevice = std::move(device);
    const bool connected = m_veyraDevice.has_value();
    m_state.isVeyraScreenConnected = connected;
    setUserProperty(QStringLiteral("is_view_device_connected"), connected);
    // Encoding can throw, for example on text that is not valid UTF-8. The device, the state flag
    // and the first property are set by then, so a failure costs just the descriptive property.
    try {
        const nlohmann::json json = m_veyraDevice ? nlohmann::json(*m_veyraDevice) : nlohmann::json(nullptr);
        setUserProperty(QStringLiteral("view_device_information"), QString::fromStdString(platform::json::dump(json)));
    } catch (const std::exception& error) {
        logger.logError(QStringLiteral("Could not encode the 3D display: %1").arg(error.what()));
    }
}

void WindowManager::showCompanionOnDesktop()
{
    if (!m_state.isMentorReadyToDisplay() || !m_mentorWindowController)
        return;
    // A companion already on the desktop is left alone, so repeated calls are harmless. A
    // destination without a value, as closeMentorWindow leaves it, does not match and goes through
    // the whole move.
    const auto destination = m_mentorWindowController->companionState().destination();
    if (destination == MentorWindowController::CompanionState::Destination::desktop)
        return;
    MentorViewController* controller = mentorViewController();
    if (!controller)
        return;

    // The view is made transparent while its content changes parent, so the half-finished
    // arrangement is not seen, and is made opaque again before the window is shown.
    setAlphaValue(controller->view(), 0);
    if (controller->isEmbedded())
        returnContentViewToCompanionWindow(*controller);
    setAlphaValue(controller->view(), 1);
    m_mentorWindowController->showWindow(this);
    closeDynamicIsland();
    // Also read by the panel creation that enterVeyraMode queues: if that is still waiting when
    // the companion comes back, it sees false and makes no panel.
    m_state.isVeyraModeActive = false;
    m_mentorWindowController->companionState().destination
        = MentorWindowController::CompanionState::Destination::desktop;
    setUserProperty(QStringLiteral("is_view_device_used"), false);
    if (m_dependencies.services.stopIdleObserver)
        m_dependencies.services.stopIdleObserver();
}

void WindowManager::returnContentViewToCompanionWindow(MentorViewController& controller)
{
    // The 3D display window gives the view up first, so that the content is not held by two
    // containers when it is pinned below.
    if (m_veyraWindowController) {
        if (auto* veyra = m_veyraWindowController->veyraViewController())
            veyra->removeMentorViewController();
    }
    MentorContentView* content = controller.contentView();
    QWidget* view = controller.view();
    if (!content || !view)
        return;
    pinToAllEdges(view, content);
    content->windowDisplayMode = WindowMode::compact;
}

void WindowManager::activateVeyraModeIfReady()
{
    // An open disclaimer also stops this, so a second request while the user is deciding does not
    // open another one. handleConsentResult goes on to enterVeyraMode directly and is not held up
    // by this test.
    if (!m_state.isMentorReadyToDisplay() || m_veyraDisclaimerWindowController || !m_veyraDevice)
        return;
    const VeyraDevice device = *m_veyraDevice;
    const auto* acceptance = m_dependencies.veyraAcceptance;
    // Either record is enough. If the device accepted during this run has display id 3 and the
    // current one has id 3 too, 3D mode starts even when isAccepted says no. Without an acceptance
    // record both tests fail and the disclaimer is shown.
    const auto acceptedThisRun = acceptance ? acceptance->acceptedDeviceOfThisRun() : std::nullopt;
    if ((acceptedThisRun && acceptedThisRun->display.id == device.display.id)
        || (acceptance && acceptance->isAccepted(device))) {
        enterVeyraMode();
        closeVeyraDisclaimerWindow();
        return;
    }

    auto* factory = m_dependencies.factory.get();
    std::unique_ptr<RBWindowController> made;
    if (factory)
        made = factory->instantiateController(WindowFactory::veyraDisclaimerWindowControllerIdentifier);
    auto* disclaimer = dynamic_cast<VeyraDisclaimerWindowController*>(made.get());
    if (!disclaimer) {
        logger.logError("No 3D display disclaimer to show");
        return;
    }
    made.release();
    m_veyraDisclaimerWindowController.reset(disclaimer);
    QPointer<WindowManager> weakSelf = this;
    QPointer<VeyraDisclaimerWindowController> weakDisclaimer = disclaimer;
    // The device is captured by value, so the answer is recorded for the accessory the disclaimer
    // was opened for, even if m_veyraDevice changes meanwhile. Both pointers are weak because the
    // disclaimer or the manager may be gone when the answer comes.
    disclaimer->completion = [weakSelf, weakDisclaimer, device](bool accepted) {
        if (!weakDisclaimer)
            return;
        weakDisclaimer->finish(accepted, device, [weakSelf](bool finishedAccepted) {
            if (weakSelf)
                weakSelf->handleConsentResult(finishedAccepted);
        });
    };
    disclaimer->showWindow(this);
}

void WindowManager::handleConsentResult(bool accepted)
{
    if (accepted)
        enterVeyraMode();
    closeVeyraDisclaimerWindow();
}

void WindowManager::closeVeyraDisclaimerWindow()
{
    if (!m_veyraDisclaimerWindowController)
        return;
    // Moved out before closing, so a nested call finds the member empty and returns. The local's
    // deleter uses deleteLater, which matters because this can run inside the disclaimer's own
    // completion.
    auto disclaimer = std::move(m_veyraDisclaimerWindowController);
    disclaimer->close();
}

void WindowManager::enterVeyraMode()
{
    using Destination = MentorWindowController::CompanionState::Destination;
    if (!m_state.isMentorReadyToDisplay() || !m_veyraWindowController || !m_mentorWindowController)
        return;
    // Already in the 3D display window: embedding again would repeat the move and queue the
    // follow-up work twice.
    if (m_mentorWindowController->companionState().destination() == Destination::veyra)
        return;
    MentorViewController* controller = mentorViewController();
    if (!controller)
        return;
    // Looked up before anything moves: without the main display's screen there is nowhere for
    // the notch panel, and hiding the companion first would leave it unreachable.
    const auto mainDisplay = m_dependencies.displayManager ? m_dependencies.displayManager->state().mainDisplay()
                                                           : std::optional<DisplayInfo>();
    QScreen* screen = mainDisplay ? screenForDisplay(*mainDisplay) : nullptr;
    if (!screen) {
        logger.logError("No main display screen; the companion stays on the desktop");
        return;
    }

    setAlphaValue(controller->view(), 0);
    m_mentorWindowController->hide(this);
    QPointer<WindowManager> weakSelf = this;
    QPointer<QScreen> weakScreen = screen;
    // Queued, so it runs after this method has returned and isVeyraModeActive has been set below.
    // Run directly, it would still read false and create no panel.
    QMetaObject::invokeMethod(
        this,
        [weakSelf, weakScreen] {
            // The companion may have gone back to the desktop in between: no panel then.
            if (weakSelf && weakScreen && weakSelf->m_state.isVeyraModeActive())
                weakSelf->createDynamicIsland(weakScreen);
        },
        Qt::QueuedConnection);
    if (auto* veyra = m_veyraWindowController->veyraViewController())
        veyra->embed(controller);
    setAlphaValue(controller->view(), 1);
    m_state.isVeyraModeActive = true;
    m_mentorWindowController->companionState().destination = Destination::veyra;
    setUserProperty(QStringLiteral("is_view_device_used"), true);

    // Queued after the panel creation on the same object, so it runs second. It reads the activity
    // at that moment, not the one from when the move began.
    QMetaObject::invokeMethod(
        this,
        [weakSelf] {
            if (!weakSelf)
                return;
            MentorViewController* current = weakSelf->mentorViewController();
            if (!current)
                return;
            const auto activity = current->activity();
            const auto& services = weakSelf->m_dependencies.services;
            if (services.setIdleModeActive)
                services.setIdleModeActive(activity == MentorViewController::Activity::idle);
            // The idle observer is not started during a call; showCompanionOnDesktop stops it
            // again.
            if (!MentorViewController::isCallActivity(activity) && services.startIdleObserver)
                services.startIdleObserver();
        },
        Qt::QueuedConnection);
}

void WindowManager::createDynamicIsland(QScreen* screen)
{
    if (m_dynamicIslandWindowController || !m_dependencies.factory)
        return;
    MentorViewController* controller = mentorViewController();
    if (!controller)
        return;
    QString description;
    // The temporary QDebug writes into the string and is finished at the end of this statement, so
    // the text is complete for the log line below.
    QDebug(&description) << screen;
    logger.logDebug(QStringLiteral("Creating Dynamic Island on screen: ") + description);
    m_dynamicIslandWindowController = own(m_dependencies.factory->makeDynamicIslandWindowController(
        screen, controller->navigationController(), controller->buttonsController()));
}

void WindowManager::closeDynamicIsland()
{
    if (!m_dynamicIslandWindowController)
        return;
    // The panel is taken out of the member first, and its subscriptions end before its window
    // closes, so no update reaches it while it waits for deferred deletion.
    auto panel = std::move(m_dynamicIslandWindowController);
    panel->cancelSubscriptions();
    if (QWidget* window = panel->window())
        window->close();
}

} // namespace kalvo
