#pragma once

namespace kalvo {

// Receives the contacts window's actions (the companion window's view controller).
class ContactsViewActionsDelegate {
public:
    virtual ~ContactsViewActionsDelegate() = default;
};

} // namespace kalvo
