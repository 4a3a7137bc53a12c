#pragma once

#include "LiveSessionServices.h"
#include "MentorWindowEnvironment.h"

#include <QWidget>

#include <memory>

namespace kalvo {

class AttachmentPopoverManager;
class LiveMentorContentView;
class LiveMentorViewController;

// What the program gives the companion window's controller: the environment its view controller
// drives, the live session's services and the calls between users. The controller owns it and
// lets it go after its view controller. Main thread.
class CompanionWindowServices {
public:
    virtual ~CompanionWindowServices() = default;

    virtual std::shared_ptr<MentorWindowEnvironment> environment() = 0;
    virtual LiveSessionServices liveSessionServices() = 0;
    // The window and the views the environment reaches, once they are made.
    virtual void setViews(QWidget* window, LiveMentorContentView* contentView, QWidget* progressIndicator,
        QWidget* downloadOverlay, AttachmentPopoverManager* attachments)
        = 0;
    // Calls between users, hooked to the window's controller once its views exist.
    virtual void setUpCalls(LiveMentorViewController& controller) = 0;
    // The call video lives in the controller's content view: taken out before the controller goes.
    virtual void detachCallOutputView() = 0;
};

} // namespace kalvo
