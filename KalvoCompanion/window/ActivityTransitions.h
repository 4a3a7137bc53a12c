#pragma once

#include "KalvoCompanion/interfaces/MentorViewController.h"

#include <QString>

#include <vector>

namespace kalvo {

// The companion window's activity machine as a table. Each event asks for an activity (a voice
// session starts or stops, the call manager's state changes, a call rings in, the end button is
// pressed); the row of the present activity and the one asked for lists what the change does, in
// order. A change without a row (an activity to itself) is refused.
class ActivityTransitions {
public:
    using Activity = MentorViewController::Activity;

    // The steps of a change. Those named "if" look at the call's side or at what is running.
    enum class Effect {
        stopScreenCapture,
        // Queued: the radial menu opens once the change has settled, if the pointer is on the avatar.
        showRadialMenuIfHovered,
        startIdleObserver,
        announceAvailable,
        announceBusy,
        stopRingbackIfCaller,
        // The session's or the call's end with its duration, when one was started with a companion shown.
        recordSessionEnded,
        recordCallEnded,
        forgetStartTime,
        // A call that ends before it connected leaves a voice session behind it: it stops too, else
        // the microphone is given back.
        stopSessionLeftByCall,
        hideRadialMenu,
        restartIdleTimer,
        // Unless the companion is on the 3D display.
        deminiaturizeWindow,
        recordSessionStarted,
        // The caller's companion stops talking and hears nothing while the call rings.
        interruptCompanionIfCaller,
        // The caller's ring-back tone, or the callee's ring tone and the user's attention.
        ring,
        attachCallOutput,
        stopSessionForCall,
        leaveIdleMode,
        recordCallStarted,
        // The caller's ring-back tone stops, or the callee's incoming-call window closes.
        stopRinging,
        detachCallOutput,
        // The shown companion's person and paused frames come back after the call's video.
        restoreAvatar,
    };

    struct Transition {
        Activity from;
        Activity to;
        std::vector<Effect> effects;
    };

    // The row for the change, or null when the machine refuses it.
    static const Transition* find(Activity from, Activity to);
    static const std::vector<Transition>& table();
    static QString toString(Activity activity);
};

} // namespace kalvo
