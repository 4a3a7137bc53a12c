#pragma once

#include "DownloadQueueAdapter.h"
#include "KalvoCompanion/display3d/VeyraDisclaimerWindowController.h"
#include "KalvoCompanion/display3d/VeyraWindowController.h"
#include "KalvoCompanion/lists/ListsFactory.h"
#include "KalvoCompanion/window/CompanionWindowController.h"
#include "PlaceholderWindowFactory.h"

namespace kalvo {

// The program's windows: the companion window, the 3D display and its disclaimer, the contacts and
// settings windows.
class ProgramWindowFactory : public PlaceholderWindowFactory {
public:
    explicit ProgramWindowFactory(ProgramWindowEnvironment::Dependencies companion)
        : m_companion(companion)
    {
    }

    std::unique_ptr<RBWindowController> instantiateController(const QString& identifier) override
    {
        if (identifier == QLatin1String(mentorWindowControllerIdentifier))
            return std::make_unique<CompanionWindowController>(m_companion);
        if (identifier == QLatin1String(veyraWindowControllerIdentifier))
            return VeyraWindowController::make();
        if (identifier == QLatin1String(veyraDisclaimerWindowControllerIdentifier))
            return VeyraDisclaimerWindowController::make();
        return PlaceholderWindowFactory::instantiateController(identifier);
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

private:
    ProgramWindowEnvironment::Dependencies m_companion;
};

} // namespace kalvo
