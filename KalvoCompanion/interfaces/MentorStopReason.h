#pragma once

namespace kalvo {

// Why a companion session stops: another companion is shown, a call reaches its negotiation, or
// the user (or idle mode) ends the session.
enum class MentorStopReason { switchingCompanion, startingWebRTCCall, finishingCompanionSession };

} // namespace kalvo
