#pragma once

#include "KalvoCompanion/calls/WebRTCManager.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/interfaces/MentorContentView.h"

#include <QString>

#include <optional>

namespace kalvo {

// The call manager's state.
enum class CallState { idle, calling, negotiating, connected, terminating, failed };
// How the incoming-call window ends.
enum class IncomingCallResult { accept, decline, timeout, declinedByRemote };

// What the companion window's calls between users need of the program: the window's call
// manager and its call, the incoming-call window, the ring tones, the call's video in the content
// view and the call buttons' analytics. Main thread.
class CallPanelEnvironment {
public:
    virtual ~CallPanelEnvironment() = default;

    // The window's call manager; none without calls.
    virtual WebRTCManager* rtcManager() = 0;
    virtual bool isCaller() const = 0;
    virtual CallState callState() const = 0;
    // Calls the person behind the companion.
    virtual void startCall(const MentorInfoRef& mentor) = 0;
    virtual void endCall() = 0;
    virtual void closeIncomingCallWindow(IncomingCallResult result) = 0;

    virtual void startRingbackSound() = 0;
    virtual void stopRingbackSound() = 0;
    virtual bool isRingbackSoundActive() const = 0;
    virtual void startIncomingCallSound() = 0;
    virtual bool isIncomingCallSoundActive() const = 0;
    virtual void requestUserAttention() = 0;

    // The call's video output, while a call shows one.
    virtual void attachCallOutputView() = 0;
    // Removes the call's video output; false when there was none.
    virtual bool detachCallOutputView() = 0;
    virtual bool hasCallOutputView() const = 0;
    virtual void setLocalVideoHidden(bool hidden) = 0;
    virtual void setRemoteVideoHidden(bool hidden) = 0;
    virtual void setRemoteAudioDisabledIcon(bool displays, WindowMode mode) = 0;
    // The call's own camera on or off (a call must be running).
    virtual void toggleLocalVideo() = 0;
    // The call's own microphone: the peer connection's audio tracks and the media status.
    virtual void setCallMicrophoneEnabled(bool enabled) = 0;

    // An analytics event by its name, with the companion's properties and a duration when given.
    virtual void recordEvent(const QString& name, const MentorInfoRef& companion, std::optional<qint64> durationSeconds)
        = 0;
};

} // namespace kalvo
