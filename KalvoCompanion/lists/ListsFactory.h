#pragma once

#include "KalvoCompanion/lists/ContactsViewModel.h"
#include "KalvoCompanion/lists/MessagesViewModel.h"

#include <QWidget>

#include <memory>

namespace kalvo {

// What the window factory builds the contacts and settings windows from: the models over the
// shared services and the public "prod" catalogue, and their views.
namespace lists_factory {

std::unique_ptr<ContactsViewModel> makeContactsViewModel();
std::unique_ptr<MessagesViewModel> makeMessagesViewModel(int pageSize);
QWidget* makeContactsView(std::unique_ptr<ContactsViewModel> contacts, std::unique_ptr<MessagesViewModel> messages);
QWidget* makeSettingsView();

} // namespace lists_factory
} // namespace kalvo
