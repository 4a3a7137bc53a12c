#pragma once

#include "CompanionWindowExtras.h"
#include "DownloadQueueAdapter.h"
#include "KalvoCompanion/application/AppDelegate.h"
#include "KalvoCompanion/application/WindowFactory.h"
#include "KalvoCompanion/display3d/VeyraDisclaimerWindowController.h"
#include "KalvoCompanion/display3d/VeyraWindowController.h"
#include "KalvoCompanion/lists/ListsFactory.h"
#include "KalvoCompanion/window/CompanionWindowController.h"
#include "ProgramCompanionWindowServices.h"

namespace kalvo {

// The program's windows: the companion window, the 3D display and its disclaimer, the incoming-call
// panel, the companion window's island, the contacts and settings windows.
class ProgramWindowFactory : public WindowFactory {
public:
    explicit ProgramWindowFactory(ProgramWindowEnvironment::Dependencies companion)
        : m_companion(companion)
    {
    }

    std::unique_ptr<RBWindowController> instantiateController(const QString& identifier) override
    {
        if (identifier == QLatin1String(mentorWindowControllerIdentifier))
            return makeCompanionWindowController();
        if (identifier == QLatin1String(veyraWindowControllerIdentifier))
            return VeyraWindowController::make();
        if (identifier == QLatin1String(veyraDisclaimerWindowControllerIdentifier))
            return VeyraDisclaimerWindowController::make();
        // No other window controller is made by identifier.
        return nullptr;
    }

    std::unique_ptr<IncomingCallWindowController> makeIncomingCallWindowController(QWidget* window) override
    {
        return std::make_unique<IncomingCallWindowController>(window);
    }
    std::unique_ptr<IncomingCallController> loadIncomingCallController(const QString&) override
    {
        return std::make_unique<IncomingCallController>();
    }

    std::unique_ptr<ContactsViewModel> makeContactsViewModel() override
    {
        return lists_factory::makeContactsViewModel();
    }
    std::unique_ptr<MessagesViewModel> makeMessagesViewModel(int pageSize) override
    {
        return lists_factory::makeMessagesViewModel(pageSize);
    }
    QWidget* makeContactsView(
        std::unique_ptr<ContactsViewModel> contacts, std::unique_ptr<MessagesViewModel> messages) override
    {
        return lists_factory::makeContactsView(std::move(contacts), std::move(messages));
    }
    QWidget* makeSettingsView() override { return lists_factory::makeSettingsView(); }

    // The island of the companion window made last, with its panel controllers.
    std::unique_ptr<DynamicIsland> makeDynamicIslandWindowController(QScreen* screen, QObject*, QObject*) override
    {
        return m_extras ? m_extras->makeDynamicIsland(screen) : nullptr;
    }

    // The hot keys, the radial menu and the island of the companion window made last.
    CompanionWindowExtras* companionWindowExtras() const { return m_extras; }

private:
    std::unique_ptr<CompanionWindowController> makeCompanionWindowController()
    {
        // X11 grabs belong to the process: the keys of an earlier window go before new ones.
        if (m_extras)
            m_extras->hotKeys().unregisterAll();
        auto window = std::make_unique<CompanionWindowController>(
            std::make_unique<ProgramCompanionWindowServices>(m_companion));
        auto* controller = static_cast<LiveMentorViewController*>(window->mentorViewController());
        if (controller && window->buttons() && window->navigation()) {
            m_extras = new CompanionWindowExtras(*controller, *window->buttons(), *window->navigation(),
                CompanionWindowExtras::programServices(m_companion));
            // Goes with the window's controller.
            m_extras->setParent(controller);
        }
        // The main menu's Sign Out follows what this window does: off during a session or a call.
        if (auto* delegate = AppDelegate::current(); delegate && controller)
            delegate->bind(controller->menuDataProvider());
        return window;
    }

    ProgramWindowEnvironment::Dependencies m_companion;
    QPointer<CompanionWindowExtras> m_extras;
};

} // namespace kalvo
