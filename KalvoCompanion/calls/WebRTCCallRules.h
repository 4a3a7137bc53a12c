#pragma once

// Delivery options per call message and the in-call test, shared by the WebRTCManager sources.

#include "KalvoCompanion/calls/WebRTCManager.h"

namespace kalvo::callrules {

using Options = WebRTCSocketClient::MessageDeliveryOptions;
// Delivery options, fixed per message.
inline constexpr Options callRequestOptions { true, 3, 1000 };
inline constexpr Options acceptOptions { true, 5, 1000 };
inline constexpr Options declineOptions { false, 10, 500 };
inline constexpr Options terminationOptions { false, 10, 1000 };
inline constexpr Options sdpOptions { true, 5, 500 };
inline constexpr Options candidateOptions { false, 5, 500 };
inline constexpr Options mediaStatusOptions { false, 5, 500 };
inline constexpr Options presenceOptions { false, 5, 500 };

inline bool isInCall(WebRTCManager::State state)
{
    return state == WebRTCManager::State::calling || state == WebRTCManager::State::negotiating
        || state == WebRTCManager::State::connected;
}

} // namespace kalvo::callrules
