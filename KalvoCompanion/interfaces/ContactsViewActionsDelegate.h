#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace kalvo {

struct MentorRowAction;

// Receives the contacts window's call requests (the companion window's view controller). The
// contacts model reads the controller's activity itself when the delegate is a
// MentorViewController; other delegates answer isIdleForContacts().
class ContactsViewActionsDelegate {
public:
    virtual ~ContactsViewActionsDelegate() = default;

    // Talk to the action's companion or call its owner (acts only while idle).
    virtual void performMentorAction(const MentorRowAction& action) = 0;
    // Finds or fetches the companion by id, then starts the conversation or the call.
    virtual QCoro::Task<> performCallAction(QString mentorID, bool callRealUser) = 0;
    virtual bool isIdleForContacts() const { return true; }
};

} // namespace kalvo
