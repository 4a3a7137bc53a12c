#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"

#include <QString>

namespace kalvo {

// A person's presence as the call service knows it.
using PresenceStatus = signalling::UserStatus;

// "Available", "Offline", "Away", "Busy".
inline QString presenceLabel(PresenceStatus status)
{
    return signalling::displayText(status);
}

} // namespace kalvo
