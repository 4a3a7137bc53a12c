#pragma once

#include <cstdint>
#include <cstdlib>

namespace platform {

// The 40-byte linear PCM stream description of Core Audio, field for field: formats are compared
// byte for byte, so the layout (reserved field included) is part of the contract.
struct AudioStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6c70636d; // 'lpcm'
inline constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 0x2;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};

// Variable-length: mBuffers holds mNumberBuffers entries.
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// One zero-filled heap block with room for `count` entries; released with free().
inline AudioBufferList* allocateAudioBufferList(uint32_t count)
{
    const size_t entries = count ? count : 1;
    auto* list
        = static_cast<AudioBufferList*>(std::calloc(1, sizeof(AudioBufferList) + (entries - 1) * sizeof(AudioBuffer)));
    if (list)
        list->mNumberBuffers = count;
    return list;
}

enum class PcmSampleType { float32, int16 };

// Packed native-endian linear PCM.
inline AudioStreamBasicDescription makeLinearPcmFormat(
    double sampleRate, uint32_t channels, PcmSampleType type, bool interleaved)
{
    const uint32_t bytes = type == PcmSampleType::float32 ? 4 : 2;
    AudioStreamBasicDescription d {};
    d.mSampleRate = sampleRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = (type == PcmSampleType::float32 ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger)
        | kAudioFormatFlagIsPacked | (interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
    d.mBytesPerFrame = interleaved ? bytes * channels : bytes;
    d.mBytesPerPacket = d.mBytesPerFrame;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bytes * 8;
    return d;
}

inline bool isNonInterleaved(const AudioStreamBasicDescription& d)
{
    return (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
}

} // namespace platform
