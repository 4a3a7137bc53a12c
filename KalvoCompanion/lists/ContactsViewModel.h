#pragma once

#include "KalvoCompanion/lists/ContactsViewActionsDelegate.h"

#include <QObject>

namespace kalvo {

// The contacts list model (over the companion manager and the catalogue loader of the "prod"
// environment); it starts loading as soon as it is made.
class ContactsViewModel : public QObject {
public:
    using QObject::QObject;
    ~ContactsViewModel() override = default;

    // Not owned.
    ContactsViewActionsDelegate* actionDelegate = nullptr;
};

// The messages list model; it starts loading its first page as soon as it is made.
class MessagesViewModel : public QObject {
public:
    using QObject::QObject;
    ~MessagesViewModel() override = default;

    virtual int pageSize() const = 0;
};

} // namespace kalvo
