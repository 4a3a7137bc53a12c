#pragma once

#include "ContactsViewActionsDelegate.h"
#include "MentorContentView.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace kalvo {

// The companion window's content view controller. The window manager fades its view, moves its
// content view between the companion window and the 3D display window, and hands its navigation
// and buttons controllers to the notch panel.
class MentorViewController : public QObject, public ContactsViewActionsDelegate {
public:
    enum class Activity { idle, talkingToMentor, initiatingCall, preparingCall, talkingToUser, finishingCall };
    using StopReason = MentorStopReason;
    enum class AnimationDirection { forward, backward, undefined };

    using QObject::QObject;
    ~MentorViewController() override = default;

    virtual QWidget* view() const = 0;
    virtual MentorContentView* contentView() const = 0;
    virtual Activity activity() const = 0;
    virtual QObject* navigationController() const = 0;
    virtual QObject* buttonsController() const = 0;
    // True while it is a child of another view controller (the 3D display's).
    virtual bool isEmbedded() const = 0;

    // None: the next companion change is shown without the slide animation.
    std::optional<AnimationDirection> mentorChangeAnimationDirection;

    static bool isCallActivity(Activity activity)
    {
        return activity == Activity::initiatingCall || activity == Activity::preparingCall
            || activity == Activity::talkingToUser || activity == Activity::finishingCall;
    }
};

} // namespace kalvo
