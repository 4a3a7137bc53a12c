/*
 * Wires the contacts and settings screens together: view models get their dependencies here, and
 * the contacts view then takes ownership of both models.
 */
#include "ListsFactory.h"

#include "ContactsView.h"
#include "KalvoCompanion/catalog/MentorDataLoader.h"
#include "SettingsView.h"

namespace kalvo::lists_factory {

std::unique_ptr<ContactsViewModel> makeContactsViewModel()
{
    // The loader keeps no state between calls; one serves every contacts window.
    static MentorDataLoader loader(MentorDataLoader::Environment::prod);
    ContactsViewModel::Dependencies dependencies;
    // The model gets a bare pointer; the loader is static, so the pointer stays valid however long
    // a model lives.
    dependencies.dataLoader = &loader;
    return std::make_unique<ContactsViewModel>(std::move(dependencies));
}

std::unique_ptr<MessagesViewModel> makeMessagesViewModel(int pageSize)
{
    return std::make_unique<MessagesViewModel>(MessagesViewModel::Dependencies {}, pageSize);
}

QWidget* makeContactsView(std::unique_ptr<ContactsViewModel> contacts, std::unique_ptr<MessagesViewModel> messages)
{
    // No parent is given, so the caller must place or delete the widget.
    return new ContactsView(std::move(contacts), std::move(messages));
}

QWidget* makeSettingsView()
{
    return new SettingsView;
}

} // namespace kalvo::lists_factory
