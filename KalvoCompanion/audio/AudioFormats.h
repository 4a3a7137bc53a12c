#pragma once

#include "platform/media/PcmFormat.h"

namespace kalvo {

// The product's live wire format: 16-bit integer PCM, 16 kHz, mono.
inline platform::PcmFormat speechWireAudioFormat16k()
{
    return { platform::SampleFormat::int16, 16000, 1, false };
}

// The realtime service's wire format: 16-bit integer PCM, 24 kHz, mono, not interleaved.
inline platform::PcmFormat speechWireAudioFormat24k()
{
    return { platform::SampleFormat::int16, 24000, 1, false };
}

// What the player is fed: 32-bit float, 24 kHz, mono, not interleaved.
inline platform::PcmFormat playerAudioFormat()
{
    return { platform::SampleFormat::float32, 24000, 1, false };
}

// What lip sync reads: 32-bit float, 16 kHz, mono, not interleaved.
inline platform::PcmFormat lipSyncAudioFormat()
{
    return { platform::SampleFormat::float32, 16000, 1, false };
}

} // namespace kalvo
