#pragma once

#include "AudioStreamBasicDescription.h"
#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/RefCounted.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Media sample buffer: timed audio (a format and a block buffer of one or more memory blocks)
// or one video frame. Memory blocks may belong to someone else: each carries a free callback.
class SampleBuffer : public RefCounted<SampleBuffer> {
public:
    using FreeBlock = void (*)(void* refCon, void* memory, size_t length);
    struct Block {
        const uint8_t* data = nullptr;
        size_t length = 0;
        FreeBlock free = nullptr; // null: memory owned by the sample buffer (released with it)
        void* refCon = nullptr;
    };

    // An audio sample buffer over the given blocks (in order); `numSamples` frames.
    static Ref<SampleBuffer> createAudio(const AudioStreamBasicDescription& format, std::vector<Block> blocks,
        int64_t numSamples, MediaTime presentationTimeStamp);
    // An audio sample buffer owning a copy of `bytes`.
    static Ref<SampleBuffer> createAudioCopying(const AudioStreamBasicDescription& format, const void* bytes,
        size_t length, int64_t numSamples, MediaTime presentationTimeStamp);
    static Ref<SampleBuffer> createVideo(
        Ref<PixelBuffer> image, MediaTime presentationTimeStamp, MediaTime duration = MediaTime::invalid());

    const std::optional<AudioStreamBasicDescription>& audioFormat() const { return m_format; }
    int64_t numSamples() const { return m_numSamples; }
    MediaTime presentationTimeStamp() const { return m_pts; }
    // Audio: the samples at the format's rate; video: the duration it was made with (invalid when
    // none was given).
    MediaTime duration() const;
    // The same samples or frame at another time, sharing the data (which stays alive while
    // either buffer does).
    Ref<SampleBuffer> copyWithPresentationTimeStamp(MediaTime presentationTimeStamp) const;
    const Ref<PixelBuffer>& imageBuffer() const { return m_image; }
    bool hasData() const { return !m_blocks.empty(); }

    size_t dataLength() const;
    // The block-buffer data-pointer query: the pointer at `offset`, the bytes contiguous from
    // there and the total length; false when the offset is outside the data.
    bool dataPointer(size_t offset, size_t* lengthAtOffset, size_t* totalLength, const uint8_t** pointer) const;
    // Copies `length` bytes from `offset`, across blocks; false when out of range.
    bool copyDataBytes(size_t offset, size_t length, void* destination) const;

private:
    friend class RefCounted<SampleBuffer>;
    SampleBuffer() = default;
    ~SampleBuffer();

    std::optional<AudioStreamBasicDescription> m_format;
    std::vector<Block> m_blocks;
    int64_t m_numSamples = 0;
    MediaTime m_pts;
    MediaTime m_duration;
    Ref<PixelBuffer> m_image;
    Ref<const SampleBuffer> m_backing; // a re-stamped copy's original, which owns the blocks
};

} // namespace platform
