#pragma once

#include "KalvoCompanion/calls/LibWebRTC.h"

#include <cstdint>
#include <optional>

namespace kalvo {

// The 10 ms framing of the call's sound device.
struct CallAudioFraming {
    // Frames in one 10 ms block at `rate`.
    static size_t framesPer10ms(uint32_t rate) { return rate / 100; }
    // The delay the echo canceller is told: what is still to be played plus what was recorded
    // but not yet read, in whole milliseconds (none known counts as 0).
    static uint32_t totalDelayMs(std::optional<uint64_t> recordLatencyUsec, std::optional<uint64_t> playLatencyUsec)
    {
        return uint32_t((recordLatencyUsec.value_or(0) + playLatencyUsec.value_or(0)) / 1000);
    }
    // Float samples in [-1, 1] to 16-bit, clamped; and back.
    static int16_t toInt16(float sample);
    static float toFloat(int16_t sample) { return float(sample) / 32768.0f; }
};

// The call's sound device on the sound server: playout on the default sink and recording from
// the default source, 48 kHz mono, 10 ms blocks exchanged with libwebrtc on the threads
// "call-play" and "call-rec". The server's streams only touch lock-free rings.
class PulseAudioDeviceModule {
public:
    static rtc::scoped_refptr<webrtc::AudioDeviceModule> create();
};

} // namespace kalvo
