/*
 * Holds timed audio as a list of memory blocks, or one video frame as an image reference. The
 * create functions fill a new buffer, and the data queries then treat the blocks as one continuous
 * run of bytes, walking them in order with a running start offset. Re-stamped copies point at the
 * same blocks and keep the buffer that releases them alive through m_backing.
 */
#include "SampleBuffer.h"

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
void freeOwned(void*, void* memory, size_t)
{
    std::free(memory);
}
} // namespace

Ref<SampleBuffer> SampleBuffer::createAudio(const AudioStreamBasicDescription& format, std::vector<Block> blocks,
    int64_t numSamples, MediaTime presentationTimeStamp)
{
    auto buffer = Ref<SampleBuffer>::adopt(new SampleBuffer());
    buffer->m_format = format;
    buffer->m_blocks = std::move(blocks);
    buffer->m_numSamples = numSamples;
    buffer->m_pts = presentationTimeStamp;
    return buffer;
}

Ref<SampleBuffer> SampleBuffer::createAudioCopying(const AudioStreamBasicDescription& format, const void* bytes,
    size_t length, int64_t numSamples, MediaTime presentationTimeStamp)
{
    // malloc(0) may return null, which would look like a failed allocation, so an empty input
    // still asks for one byte.
    void* memory = std::malloc(length ? length : 1);
    if (!memory)
        return nullptr;
    std::memcpy(memory, bytes, length);
    return createAudio(format, { Block { static_cast<uint8_t*>(memory), length, freeOwned, nullptr } }, numSamples,
        presentationTimeStamp);
}

Ref<SampleBuffer> SampleBuffer::createVideo(Ref<PixelBuffer> image, MediaTime presentationTimeStamp, MediaTime duration)
{
    auto buffer = Ref<SampleBuffer>::adopt(new SampleBuffer());
    buffer->m_image = std::move(image);
    buffer->m_pts = presentationTimeStamp;
    buffer->m_duration = duration;
    return buffer;
}

MediaTime SampleBuffer::duration() const
{
    if (m_format) {
        const double rate = m_format->mSampleRate;
        // The rate becomes the integer timescale of the result, so it has to be positive and
        // whole. For example, 1024 samples at 48000 give 1024/48000 s, while a rate of 44100.5
        // gives an invalid time.
        if (!(rate > 0) || rate != double(int32_t(rate)))
            return MediaTime::invalid();
        return MediaTime::make(m_numSamples, int32_t(rate));
    }
    return m_duration;
}

Ref<SampleBuffer> SampleBuffer::copyWithPresentationTimeStamp(MediaTime presentationTimeStamp) const
{
    auto copy = Ref<SampleBuffer>::adopt(new SampleBuffer());
    copy->m_format = m_format;
    copy->m_numSamples = m_numSamples;
    copy->m_pts = presentationTimeStamp;
    copy->m_duration = m_duration;
    copy->m_image = m_image;
    // The copy's blocks carry no free callback, so destroying the copy leaves the shared memory
    // alone.
    for (const Block& block : m_blocks)
        copy->m_blocks.push_back(Block { block.data, block.length, nullptr, nullptr });
    // A copy of a copy holds the first buffer directly, so repeated re-stamping doesn't build a
    // chain of buffers.
    copy->m_backing = m_backing ? m_backing : Ref<const SampleBuffer>::retain(this);
    return copy;
}

SampleBuffer::~SampleBuffer()
{
    for (const Block& block : m_blocks) {
        if (block.free)
            block.free(block.refCon, const_cast<uint8_t*>(block.data), block.length);
    }
}

size_t SampleBuffer::dataLength() const
{
    size_t total = 0;
    for (const Block& block : m_blocks)
        total += block.length;
    return total;
}

// With blocks of 100 and 50 bytes, offset 120 falls in the second: the pointer is 20 bytes into it
// and 30 bytes are contiguous. Offset 150 gives false, though totalLength is still filled in.
bool SampleBuffer::dataPointer(
    size_t offset, size_t* lengthAtOffset, size_t* totalLength, const uint8_t** pointer) const
{
    const size_t total = dataLength();
    if (totalLength)
        *totalLength = total;
    size_t start = 0;
    for (const Block& block : m_blocks) {
        if (offset < start + block.length) {
            if (lengthAtOffset)
                *lengthAtOffset = start + block.length - offset;
            if (pointer)
                *pointer = block.data + (offset - start);
            return true;
        }
        start += block.length;
    }
    return false;
}

bool SampleBuffer::copyDataBytes(size_t offset, size_t length, void* destination) const
{
    if (offset + length > dataLength())
        return false;
    auto* out = static_cast<uint8_t*>(destination);
    size_t start = 0;
    // With blocks of 100 and 50 bytes, a copy of 30 bytes from offset 90 takes 10 from the first
    // block. That moves offset to 100, the start of the second block, which supplies the other 20.
    for (const Block& block : m_blocks) {
        const size_t blockEnd = start + block.length;
        if (length > 0 && offset < blockEnd) {
            const size_t from = offset - start;
            const size_t n = std::min(length, block.length - from);
            std::memcpy(out, block.data + from, n);
            out += n;
            offset += n;
            length -= n;
        }
        start = blockEnd;
    }
    return length == 0;
}

} // namespace platform
