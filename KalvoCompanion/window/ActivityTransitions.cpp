#include "ActivityTransitions.h"

namespace kalvo {

namespace {

std::vector<ActivityTransitions::Transition> makeTable()
{
    using A = ActivityTransitions::Activity;
    using E = ActivityTransitions::Effect;
    using Effect = ActivityTransitions::Effect;
    // Each activity's entry, with what depends on the activity left.
    const std::vector<Effect> toIdle { E::stopScreenCapture, E::showRadialMenuIfHovered, E::startIdleObserver,
        E::announceAvailable };
    const std::vector<Effect> toSession { E::announceBusy, E::hideRadialMenu, E::restartIdleTimer,
        E::deminiaturizeWindow, E::recordSessionStarted };
    const std::vector<Effect> toRinging { E::hideRadialMenu, E::announceBusy, E::interruptCompanionIfCaller, E::ring };
    const std::vector<Effect> toPreparing { E::attachCallOutput, E::stopSessionForCall, E::announceBusy,
        E::stopRingbackIfCaller, E::leaveIdleMode };
    const std::vector<Effect> toConnected { E::announceBusy, E::deminiaturizeWindow, E::recordCallStarted };
    const auto plus = [](std::vector<Effect> effects, std::initializer_list<Effect> more) {
        effects.insert(effects.end(), more);
        return effects;
    };
    return {
        // A voice session ends.
        { A::talkingToMentor, A::idle, plus(toIdle, { E::recordSessionEnded, E::forgetStartTime }) },
        { A::talkingToMentor, A::initiatingCall, toRinging },
        { A::talkingToMentor, A::preparingCall, toPreparing },
        { A::talkingToMentor, A::talkingToUser, toConnected },
        { A::talkingToMentor, A::finishingCall, {} },
        // Idle: a session starts, a call rings, or the call manager is further already.
        { A::idle, A::talkingToMentor, toSession },
        { A::idle, A::initiatingCall, toRinging },
        { A::idle, A::preparingCall, toPreparing },
        { A::idle, A::talkingToUser, toConnected },
        { A::idle, A::finishingCall, { E::stopRinging } },
        // A call rings.
        { A::initiatingCall, A::idle,
            plus(toIdle, { E::stopRingbackIfCaller, E::forgetStartTime, E::stopSessionLeftByCall }) },
        { A::initiatingCall, A::talkingToMentor, toSession },
        { A::initiatingCall, A::preparingCall, toPreparing },
        { A::initiatingCall, A::talkingToUser, toConnected },
        { A::initiatingCall, A::finishingCall, { E::stopRinging } },
        // A call was accepted.
        { A::preparingCall, A::idle, plus(toIdle, { E::forgetStartTime, E::stopSessionLeftByCall }) },
        { A::preparingCall, A::talkingToMentor, toSession },
        { A::preparingCall, A::initiatingCall, toRinging },
        { A::preparingCall, A::talkingToUser, toConnected },
        { A::preparingCall, A::finishingCall, { E::detachCallOutput, E::restoreAvatar } },
        // A call is connected.
        { A::talkingToUser, A::idle,
            plus(toIdle, { E::recordCallEnded, E::forgetStartTime, E::stopSessionLeftByCall }) },
        { A::talkingToUser, A::talkingToMentor, toSession },
        { A::talkingToUser, A::initiatingCall, toRinging },
        { A::talkingToUser, A::preparingCall, toPreparing },
        { A::talkingToUser, A::finishingCall, { E::detachCallOutput, E::restoreAvatar } },
        // A call ends.
        { A::finishingCall, A::idle,
            plus(toIdle, { E::recordCallEnded, E::forgetStartTime, E::stopSessionLeftByCall }) },
        { A::finishingCall, A::talkingToMentor, toSession },
        { A::finishingCall, A::initiatingCall, toRinging },
        { A::finishingCall, A::preparingCall, toPreparing },
        { A::finishingCall, A::talkingToUser, toConnected },
    };
}

} // namespace

const std::vector<ActivityTransitions::Transition>& ActivityTransitions::table()
{
    static const std::vector<Transition> rows = makeTable();
    return rows;
}

const ActivityTransitions::Transition* ActivityTransitions::find(Activity from, Activity to)
{
    for (const Transition& row : table())
        if (row.from == from && row.to == to)
            return &row;
    return nullptr;
}

QString ActivityTransitions::toString(Activity activity)
{
    switch (activity) {
    case Activity::idle:
        return QStringLiteral("idle");
    case Activity::talkingToMentor:
        return QStringLiteral("talkingToMentor");
    case Activity::initiatingCall:
        return QStringLiteral("initiatingCall");
    case Activity::preparingCall:
        return QStringLiteral("preparingCall");
    case Activity::talkingToUser:
        return QStringLiteral("talkingToUser");
    case Activity::finishingCall:
        return QStringLiteral("finishingCall");
    }
    return {};
}

} // namespace kalvo
