/*
 * Holds linear PCM as a list of plane pointers and byte sizes that the other operations walk frame
 * by frame. The factories differ in where the planes come from: pool blocks, heap memory, or
 * memory belonging to a parent, a sample buffer or a caller's list. They check the format first,
 * then size the plane arrays, then fill them in, and the destructor undoes just what the chosen
 * source needs. The current frame count stays at or below the capacity, and the bounds checks rely
 * on that. Level, gain and sine work read or write single values for 32-bit float and signed
 * 16-bit formats only.
 */
#include "BDAudioBuffer.h"

#include "BDAudioBufferBackingMemoryCache.h"
#include "BDMemoryBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

namespace {

// The sine fill's phase, shared by every buffer as its callers expect.
std::atomic<int32_t> g_sinePhaseCounter { 0 };

// This and isInt16 test the float flag in opposite senses, so at most one of them holds for a
// format. When neither does, the level is minimal, gain does nothing and the sine fill writes
// nothing.
bool isFloat(const AudioStreamBasicDescription& f)
{
    return (f.mFormatFlags & platform::kAudioFormatFlagIsFloat) && f.mBitsPerChannel == 32;
}

bool isInt16(const AudioStreamBasicDescription& f)
{
    return !(f.mFormatFlags & platform::kAudioFormatFlagIsFloat)
        && (f.mFormatFlags & platform::kAudioFormatFlagIsSignedInteger) && f.mBitsPerChannel == 16;
}

// The alignment a value of the format needs: the largest power of two dividing its byte size.
uint64_t valueAlignment(const AudioStreamBasicDescription& f)
{
    // Rounds up to whole bytes, so 12 bits take 2 bytes and 24 bits take 3.
    const uint64_t bytesPerValue = (uint64_t(f.mBitsPerChannel) + 7) / 8;
    // Adding 1 to the complement gives the two's-complement negative, and the AND keeps the lowest
    // set bit: 4 gives 4, while 3 (binary 11) gives 1, so packed 24-bit values may start at any
    // address. Zero bits would give 0 and a division by zero in the remainder tests, which is why
    // isFormatSupported rejects zero bits before it calls this.
    return bytesPerValue & (~bytesPerValue + 1);
}

// A null pointer passes, since address 0 divides evenly. Callers that can meet null memory have to
// handle it themselves.
bool isAlignedForValues(const void* memory, const AudioStreamBasicDescription& f)
{
    return reinterpret_cast<uintptr_t>(memory) % valueAlignment(f) == 0;
}

// Frees the block-buffer reference a no-copy sample buffer holds on its audio buffer.
void releaseAudioBufferBlock(void* refCon, void*, size_t)
{
    static_cast<BDAudioBuffer*>(refCon)->release();
}

// Largest magnitude as float bits: non-NaN magnitudes order like their bit patterns without the
// sign, and an integer search vectorises. Built for AVX2 too, picked at load time.
BD_VECTOR_CLONES uint32_t largestMagnitudeBits(const uint32_t* bits, uint64_t count)
{
    uint32_t largest = 0;
    // There is no early exit and no branch on the data, which leaves the loop open to vectorising.
    for (uint64_t i = 0; i < count; ++i)
        largest = std::max(largest, bits[i] & 0x7fffffffu);
    return largest;
}

} // namespace

// Two null pointers are equal, and one null differs from any format. The rest is a byte
// comparison, so formats that would play alike but differ in one flag bit count as different.
bool AudioStreamBasicDescriptionsEqual(const AudioStreamBasicDescription* a, const AudioStreamBasicDescription* b)
{
    if (!a || !b)
        return a == b;
    return std::memcmp(a, b, sizeof(AudioStreamBasicDescription)) == 0;
}

bool BDAudioBuffer::isFormatSupported(const AudioStreamBasicDescription* format)
{
    // The range test is written positively and then negated so that a NaN rate, which fails both
    // comparisons, is rejected too.
    if (!format || !(format->mSampleRate >= 1 && format->mSampleRate <= kMaximumSampleRate))
        return false;
    if (format->mChannelsPerFrame == 0 || format->mChannelsPerFrame > kMaximumChannels || format->mBitsPerChannel == 0
        || format->mBitsPerChannel > kMaximumBitsPerChannel)
        return false;
    // Every plane is sized and walked in frames: a frame must hold its values, keep the next
    // frame's values aligned, and linear PCM has one frame per packet.
    const uint64_t valuesPerFrame = platform::isNonInterleaved(*format) ? 1 : format->mChannelsPerFrame;
    // For interleaved 16-bit stereo this is 2 bytes a value, so a frame must be 4 to 16 bytes long
    // and a multiple of 2. The lower bound also rules out a zero frame size, which the factories
    // divide by.
    const uint64_t bytesPerValue = (format->mBitsPerChannel + 7) / 8;
    return format->mBytesPerFrame >= valuesPerFrame * bytesPerValue
        && format->mBytesPerFrame <= valuesPerFrame * (kMaximumBitsPerChannel / 8)
        && format->mBytesPerFrame % valueAlignment(*format) == 0 && format->mBytesPerPacket == format->mBytesPerFrame;
}

uint32_t BDAudioBuffer::audioBuffersListBufferChannelsCountForFormat(const AudioStreamBasicDescription& format)
{
    return platform::isNonInterleaved(format) ? 1 : format.mChannelsPerFrame;
}

// Run this before any plane is set, because it clears them all. The null planes and zero sizes it
// leaves let a factory give up at any later point: the destructor then frees null pointers, which
// does nothing.
void BDAudioBuffer::initBuffersListToStoreFormat(const AudioStreamBasicDescription& format)
{
    audioFormat = format;
    m_buffersCount = platform::isNonInterleaved(format) ? format.mChannelsPerFrame : 1;
    buffers.assign(m_buffersCount, nullptr);
    bufferByteSizes.assign(m_buffersCount, 0);
}

// Starts with no current frames. Pool blocks are not cleared between users, so frames become
// readable through extendBySamplesNumber, which zeroes them first. Without a shared pool the
// planes stay null and the capacity is 0, so extending by even one frame fails.
BDAudioBuffer::Ref BDAudioBuffer::create(const AudioStreamBasicDescription& format)
{
    if (!isFormatSupported(&format))
        return nullptr;
    auto buffer = Ref::adopt(new BDAudioBuffer());
    buffer->initBuffersListToStoreFormat(format);
    buffer->m_reusable = true;
    if (auto cache = BDAudioBufferBackingMemoryCache::sharedCache()) {
        // The blocks are held here as well as in the pool's used set, so the planes stay valid
        // even if the shared pool is released before this buffer.
        buffer->itemsToBeDestroyedOnDealloc.blocks.reserve(buffer->m_buffersCount);
        for (uint64_t i = 0; i < buffer->m_buffersCount; ++i) {
            auto block = cache->requestMemoryBlock();
            buffer->buffers[i] = static_cast<uint8_t*>(block->block());
            buffer->bufferByteSizes[i] = block->sizeInBytes();
            buffer->itemsToBeDestroyedOnDealloc.blocks.push_back(std::move(block));
        }
        // Each plane has one block of its own, so the capacity is that of a single block: 32768
        // bytes hold 8192 frames of interleaved 16-bit stereo, or 8192 frames of 32-bit float per
        // plane.
        buffer->m_maximalSamplesCount = BDMemoryBlock::kSizeInBytes / format.mBytesPerPacket;
    }
    return buffer;
}

BDAudioBuffer::Ref BDAudioBuffer::create(const AudioStreamBasicDescription& format, uint64_t numberOfSamples)
{
    if (!isFormatSupported(&format))
        return nullptr;
    auto buffer = Ref::adopt(new BDAudioBuffer());
    buffer->initBuffersListToStoreFormat(format);
    // Set before the first allocation, so that an early return lets the destructor free the planes
    // already made.
    buffer->shouldFreeBuffersMemoryOnDealloc = true;
    // Must come before the multiplication below, which could otherwise wrap round and allocate
    // planes far smaller than the frame count claims.
    if (numberOfSamples > std::numeric_limits<size_t>::max() / format.mBytesPerPacket)
        return nullptr;
    const uint64_t bytes = numberOfSamples * format.mBytesPerPacket;
    for (uint64_t i = 0; i < buffer->m_buffersCount; ++i) {
        // At least one byte is requested, so a null result means failure and not merely an empty
        // buffer.
        buffer->buffers[i] = static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1));
        if (!buffer->buffers[i])
            return nullptr;
        buffer->bufferByteSizes[i] = bytes;
    }
    buffer->m_currentSamplesCount = buffer->m_maximalSamplesCount = numberOfSamples;
    return buffer;
}

BDAudioBuffer::Ref BDAudioBuffer::createWithSampleBuffer(const CMSampleBufferRef& sampleBuffer)
{
    return initAudioBufferFromSampleBuffer(sampleBuffer, false);
}

BDAudioBuffer::Ref BDAudioBuffer::createWithCopyingSampleBuffer(const CMSampleBufferRef& sampleBuffer)
{
    return initAudioBufferFromSampleBuffer(sampleBuffer, true);
}

// Turns a sample buffer into planes, either copied to the heap or borrowed in place.
// Non-interleaved data may be one contiguous run with the planes back to back, or one equal piece
// per plane. Interleaved data must be contiguous to be borrowed, but can be in pieces when copied.
// Borrowed planes must also be aligned for their values; copied ones come from malloc and need no
// such test.
BDAudioBuffer::Ref BDAudioBuffer::initAudioBufferFromSampleBuffer(const CMSampleBufferRef& sampleBuffer, bool copying)
{
    if (!sampleBuffer || !sampleBuffer->audioFormat())
        return nullptr;
    const AudioStreamBasicDescription format = *sampleBuffer->audioFormat();
    if (!isFormatSupported(&format) || !sampleBuffer->hasData())
        return nullptr;
    auto buffer = Ref::adopt(new BDAudioBuffer());
    buffer->initBuffersListToStoreFormat(format);
    const uint64_t n = uint64_t(std::max<int64_t>(sampleBuffer->numSamples(), 0));

    size_t contiguous = 0;
    size_t total = 0;
    const uint8_t* data = nullptr;
    if (!sampleBuffer->dataPointer(0, &contiguous, &total, &data))
        return nullptr;
    const uint64_t planes = buffer->m_buffersCount;
    // Owned planes are freed by the destructor as they are made, so a failure part-way frees them too.
    buffer->shouldFreeBuffersMemoryOnDealloc = copying;

    if (!buffer->isInterleaved()) {
        if (contiguous == total) {
            // Dividing the total down, rather than multiplying n up, avoids overflow. With two
            // float planes and 8192 bytes, n may be at most 8192 / 2 / 4 = 1024, and the second
            // plane then starts at byte 4096.
            if (n > total / planes / format.mBytesPerFrame)
                return nullptr;
            const uint64_t planeBytes = n * format.mBytesPerFrame;
            for (uint64_t i = 0; i < planes; ++i) {
                const uint8_t* plane = data + i * planeBytes;
                if (copying) {
                    buffer->buffers[i] = static_cast<uint8_t*>(std::malloc(planeBytes ? planeBytes : 1));
                    if (!buffer->buffers[i])
                        return nullptr;
                    std::memcpy(buffer->buffers[i], plane, planeBytes);
                } else {
                    if (!isAlignedForValues(plane, format))
                        return nullptr;
                    // The view is writable: muting or amplifying this buffer changes the sample
                    // buffer's own data.
                    buffer->buffers[i] = const_cast<uint8_t*>(plane);
                }
                buffer->bufferByteSizes[i] = planeBytes;
            }
        } else {
            // One equal piece per plane.
            if (planes < 2 || contiguous != total / planes)
                return nullptr;
            const size_t piece = contiguous;
            for (uint64_t j = 0; j < planes; ++j) {
                if (copying) {
                    buffer->buffers[j] = static_cast<uint8_t*>(std::malloc(piece ? piece : 1));
                    if (!buffer->buffers[j] || !sampleBuffer->copyDataBytes(j * piece, piece, buffer->buffers[j]))
                        return nullptr;
                } else {
                    const uint8_t* plane = nullptr;
                    size_t length = 0;
                    // Each plane is looked up again because the pieces need not be adjacent in
                    // memory. A run shorter than a full piece would have the plane end early, so
                    // it is refused.
                    if (!sampleBuffer->dataPointer(j * piece, &length, nullptr, &plane) || length < piece
                        || !isAlignedForValues(plane, format))
                        return nullptr;
                    buffer->buffers[j] = const_cast<uint8_t*>(plane);
                }
                buffer->bufferByteSizes[j] = piece;
            }
        }
    } else {
        if (copying) {
            // Pieces are copied together into the one interleaved plane.
            buffer->buffers[0] = static_cast<uint8_t*>(std::malloc(total ? total : 1));
            if (!buffer->buffers[0] || !sampleBuffer->copyDataBytes(0, total, buffer->buffers[0]))
                return nullptr;
        } else {
            if (contiguous != total || !isAlignedForValues(data, format))
                return nullptr;
            buffer->buffers[0] = const_cast<uint8_t*>(data);
        }
        buffer->bufferByteSizes[0] = total;
    }

    // What every plane holds: a sample count below the data's leaves the planes shorter.
    uint64_t samples = std::numeric_limits<uint64_t>::max();
    // The division drops a trailing partial frame: 4098 bytes at 4 bytes a frame give 1024 frames.
    for (uint64_t size : buffer->bufferByteSizes)
        samples = std::min(samples, size / format.mBytesPerPacket);
    buffer->m_currentSamplesCount = buffer->m_maximalSamplesCount = samples;
    // Borrowed planes are valid only while the sample buffer lives, so a reference is kept. A copy
    // has its own memory and needs none.
    if (!copying)
        buffer->itemsToBeDestroyedOnDealloc.sampleBuffer = sampleBuffer;
    buffer->m_presentationTimestamp = sampleBuffer->presentationTimeStamp();
    return buffer;
}

BDAudioBuffer::Ref BDAudioBuffer::createWithAudioBuffersList(
    const AudioBufferList* list, const AudioStreamBasicDescription& format)
{
    if (!list || !isFormatSupported(&format))
        return nullptr;
    auto buffer = Ref::adopt(new BDAudioBuffer());
    buffer->initBuffersListToStoreFormat(format);
    // An interleaved format takes a one-entry list only; any other list gives an empty view.
    if (buffer->isInterleaved() && list->mNumberBuffers != 1)
        return buffer;
    // Checked before the loop, which reads one entry per plane. Entries beyond the channel count
    // are ignored.
    if (!buffer->isInterleaved() && list->mNumberBuffers < buffer->m_buffersCount)
        return nullptr;
    // The shortest plane bounds the count; an entry without memory holds nothing.
    uint64_t samples = std::numeric_limits<uint64_t>::max();
    for (uint64_t i = 0; i < buffer->m_buffersCount; ++i) {
        const platform::AudioBuffer& entry = list->mBuffers[i];
        if (!isAlignedForValues(entry.mData, format))
            return nullptr;
        buffer->buffers[i] = static_cast<uint8_t*>(entry.mData);
        buffer->bufferByteSizes[i] = entry.mData ? entry.mDataByteSize : 0;
        samples = std::min<uint64_t>(samples, buffer->bufferByteSizes[i] / format.mBytesPerPacket);
    }
    buffer->m_currentSamplesCount = buffer->m_maximalSamplesCount = samples;
    return buffer;
}

BDAudioBuffer::Ref BDAudioBuffer::createWithParentAudioBuffer(
    const Ref& parent, uint64_t startSample, uint64_t samplesCount)
{
    // The count is checked first so that the subtraction cannot wrap, and start plus count is
    // never formed, as it could overflow. With 1000 current frames, a view of 100 may start at 900
    // but not at 901.
    if (!parent || samplesCount > parent->m_currentSamplesCount
        || startSample > parent->m_currentSamplesCount - samplesCount)
        return nullptr;
    auto buffer = Ref::adopt(new BDAudioBuffer());
    buffer->initBuffersListToStoreFormat(parent->audioFormat);
    const uint64_t offset = startSample * parent->audioFormat.mBytesPerFrame;
    for (uint64_t i = 0; i < buffer->m_buffersCount; ++i) {
        buffer->buffers[i] = parent->buffers[i] ? parent->buffers[i] + offset : nullptr;
        buffer->bufferByteSizes[i] = samplesCount * parent->audioFormat.mBytesPerFrame;
    }
    // The capacity equals the view's length, so a child cannot be extended into the parent's
    // following frames. It is fixed at creation: reducing the parent later does not shorten the
    // child.
    buffer->m_currentSamplesCount = buffer->m_maximalSamplesCount = samplesCount;
    buffer->itemsToBeDestroyedOnDealloc.parent = parent;
    return buffer;
}

BDAudioBuffer::~BDAudioBuffer()
{
    // Views leave the flag false, so memory belonging to others is not freed here. Their parent or
    // sample buffer reference is dropped when the members are destroyed after this body.
    if (shouldFreeBuffersMemoryOnDealloc) {
        for (uint8_t* plane : buffers)
            std::free(plane);
    }
    m_currentSamplesCount = m_maximalSamplesCount = 0;
    if (!itemsToBeDestroyedOnDealloc.blocks.empty()) {
        // The shared pool may be gone or may have been replaced since the blocks were taken. A
        // pool that did not hand them out ignores them, and they are freed when the last shared
        // pointer goes.
        if (auto cache = BDAudioBufferBackingMemoryCache::sharedCache()) {
            for (const auto& block : itemsToBeDestroyedOnDealloc.blocks)
                cache->returnMemoryBlock(block);
        }
    }
}

CMTime BDAudioBuffer::duration() const
{
    // The timescale is the whole-number part of the rate, and it is at least 1 because supported
    // rates start at 1 Hz. 24000 frames at 48 kHz give 24000/48000, half a second.
    return CMTime::make(int64_t(m_currentSamplesCount), int32_t(audioFormat.mSampleRate));
}

void* BDAudioBuffer::bufferAtIndex(uint64_t index) const
{
    return index < m_buffersCount ? buffers[index] : nullptr;
}

uint64_t BDAudioBuffer::bufferByteSizeAtIndex(uint64_t index) const
{
    return index < m_buffersCount ? bufferByteSizes[index] : 0;
}

CMTime BDAudioBuffer::presentationTimestamp() const
{
    // A time stamp has several fields, so an unguarded read could mix old and new ones. The flag
    // is held only for the copy, which keeps the spin short; the acquire here pairs with the
    // release in whichever call last cleared it.
    while (m_timestampLock.test_and_set(std::memory_order_acquire)) { }
    CMTime t = m_presentationTimestamp;
    m_timestampLock.clear(std::memory_order_release);
    return t;
}

void BDAudioBuffer::setPresentationTimestamp(CMTime timestamp)
{
    while (m_timestampLock.test_and_set(std::memory_order_acquire)) { }
    m_presentationTimestamp = timestamp;
    m_timestampLock.clear(std::memory_order_release);
}

// Adds n silent frames at the end, or changes nothing and returns false if they do not fit. With a
// capacity of 512 and 480 current, 32 more fit and 33 do not.
bool BDAudioBuffer::extendBySamplesNumber(uint64_t n)
{
    // Cannot wrap, as the current count does not exceed the capacity. Comparing the sum instead
    // could overflow for a huge n.
    if (m_maximalSamplesCount - m_currentSamplesCount < n)
        return false;
    const uint64_t offset = m_currentSamplesCount * audioFormat.mBytesPerFrame;
    const uint64_t bytes = n * audioFormat.mBytesPerFrame;
    for (uint64_t i = 0; i < m_buffersCount; ++i) {
        if (buffers[i] && bytes)
            std::memset(buffers[i] + offset, 0, bytes);
    }
    m_currentSamplesCount += n;
    return true;
}

// Drops frames from the end by lowering the count alone. Their bytes stay in the planes until
// extendBySamplesNumber zeroes them or something else overwrites them.
bool BDAudioBuffer::reduceBySampleNumbers(uint64_t n)
{
    if (m_currentSamplesCount < n)
        return false;
    m_currentSamplesCount -= n;
    return true;
}

// Clears the full byte size of each plane, including capacity past the current frames, and leaves
// the counts as they are.
void BDAudioBuffer::mute()
{
    for (uint64_t i = 0; i < m_buffersCount; ++i) {
        if (buffers[i] && bufferByteSizes[i])
            std::memset(buffers[i], 0, bufferByteSizes[i]);
    }
}

void BDAudioBuffer::muteSamples(uint64_t start, uint64_t count)
{
    // The inner minimum stops the subtraction wrapping when start lies past the end. With a
    // capacity of 1000, start 900 and count 200 clear 100 frames, and start 1200 clears none.
    count = std::min(count, m_maximalSamplesCount - std::min(start, m_maximalSamplesCount));
    for (uint64_t i = 0; i < m_buffersCount; ++i) {
        if (buffers[i] && count)
            std::memset(buffers[i] + start * audioFormat.mBytesPerFrame, 0, count * audioFormat.mBytesPerFrame);
    }
}

// Empties the buffer for refilling but keeps its planes and capacity. The old samples are not
// cleared.
void BDAudioBuffer::reset()
{
    m_currentSamplesCount = 0;
    setPresentationTimestamp(CMTime::zero());
}

// Overwrites existing frames and does not grow the buffer, so extend it first. The whole source
// has to fit within the current frames: 480 source frames into 1024 may start at 544 at the
// latest.
bool BDAudioBuffer::setContentsFromBuffer(const BDAudioBuffer* source, uint64_t startingFromSample)
{
    if (!source || !AudioStreamBasicDescriptionsEqual(&audioFormat, &source->audioFormat))
        return false;
    if (source->m_currentSamplesCount > m_currentSamplesCount
        || startingFromSample > m_currentSamplesCount - source->m_currentSamplesCount)
        return false;
    const uint64_t bytes = source->m_currentSamplesCount * audioFormat.mBytesPerFrame;
    const uint64_t offset = startingFromSample * audioFormat.mBytesPerFrame;
    for (uint64_t i = 0; i < m_buffersCount; ++i) {
        // The source may be a view over this same memory, such as a child buffer, so the ranges
        // can overlap; memcpy would not allow that.
        if (bytes && buffers[i] && source->buffers[i])
            std::memmove(buffers[i] + offset, source->buffers[i], bytes);
    }
    return true;
}

BDAudioBuffer::Ref BDAudioBuffer::childBufferStartingWithSample(uint64_t start, uint64_t samplesCount)
{
    return createWithParentAudioBuffer(Ref::retain(this), start, samplesCount);
}

// The entries point into this buffer without keeping it alive, so the list must not be used after
// the buffer is gone. Sizes cover the current frames, not the capacity.
AudioBufferList* BDAudioBuffer::audioBuffersList() const
{
    AudioBufferList* list = platform::allocateAudioBufferList(uint32_t(m_buffersCount));
    if (!list)
        return nullptr;
    const uint32_t channels = audioBuffersListBufferChannelsCountForFormat(audioFormat);
    for (uint64_t i = 0; i < m_buffersCount; ++i) {
        list->mBuffers[i].mData = buffers[i];
        list->mBuffers[i].mDataByteSize = uint32_t(m_currentSamplesCount * audioFormat.mBytesPerFrame);
        list->mBuffers[i].mNumberChannels = channels;
    }
    return list;
}

// Treats each entry on its own: one with memory receives a copy, and one without is pointed at
// this buffer's plane, which it then borrows. A supplied size must match the current frames
// exactly. Entries before a mismatching one have already been filled when this returns false.
bool BDAudioBuffer::fillAudioBuffersListWithContent(AudioBufferList* list) const
{
    if (!list || list->mNumberBuffers != m_buffersCount)
        return false;
    const uint32_t bytes = uint32_t(m_currentSamplesCount * audioFormat.mBytesPerFrame);
    for (uint64_t i = 0; i < m_buffersCount; ++i) {
        platform::AudioBuffer& entry = list->mBuffers[i];
        if (entry.mData) {
            if (entry.mDataByteSize != m_currentSamplesCount * audioFormat.mBytesPerPacket)
                return false;
            if (bytes && buffers[i])
                std::memcpy(entry.mData, buffers[i], bytes);
        } else {
            entry.mData = buffers[i];
            entry.mDataByteSize = bytes;
            entry.mNumberChannels = audioBuffersListBufferChannelsCountForFormat(audioFormat);
        }
    }
    return true;
}

CMSampleBufferRef BDAudioBuffer::generateRetainedSampleBufferNoCopy()
{
    std::vector<platform::SampleBuffer::Block> blocks;
    blocks.reserve(m_buffersCount);
    for (uint64_t i = 0; i < m_buffersCount; ++i) {
        // One reference is taken per plane because each block's callback releases one. A single
        // retain for several planes would let the count reach zero while other blocks still point
        // here.
        retain(); // released by the block's free callback
        blocks.push_back(
            { buffers[i], size_t(m_currentSamplesCount * audioFormat.mBytesPerFrame), releaseAudioBufferBlock, this });
    }
    return platform::SampleBuffer::createAudio(
        audioFormat, std::move(blocks), int64_t(m_currentSamplesCount), CMTime::zero());
}

// The phase counts frames, not radians, and is loaded once and stored once, so successive calls
// continue the wave without a jump. At 48 kHz and 1000 Hz, frame 12 gives sin(2π × 12 × 1000 /
// 48000) = sin(π/2) = 1, written as 32767 in 16-bit formats. Every channel gets the same value.
// The counter moves on even when the format is one this cannot write.
void BDAudioBuffer::fillWithSineOfFrequency(float frequency, int32_t* phase)
{
    if (phase)
        g_sinePhaseCounter.store(*phase);
    const bool floatFormat = isFloat(audioFormat);
    const bool intFormat = isInt16(audioFormat);
    const uint32_t valuesPerFrame = isInterleaved() ? audioFormat.mChannelsPerFrame : 1;
    const float rate = float(audioFormat.mSampleRate);
    int32_t counter = g_sinePhaseCounter.load();
    for (uint64_t i = 0; i < m_currentSamplesCount; ++i) {
        float value = std::sin(2.0f * std::numbers::pi_v<float> * float(counter) * frequency / rate);
        // A frequency too large for the phase gives silence rather than values no sample holds.
        if (!std::isfinite(value))
            value = 0;
        for (uint64_t p = 0; p < m_buffersCount; ++p) {
            if (!buffers[p])
                continue;
            for (uint32_t c = 0; c < valuesPerFrame; ++c) {
                const uint64_t index = i * valuesPerFrame + c;
                if (floatFormat)
                    reinterpret_cast<float*>(buffers[p])[index] = value;
                else if (intFormat)
                    reinterpret_cast<int16_t*>(buffers[p])[index] = int16_t(value * 32767.0f);
            }
        }
        // The addition is done unsigned because overflowing a signed integer is undefined.
        counter = int32_t(uint32_t(counter) + 1); // wraps after about 12 hours at 48 kHz
    }
    g_sinePhaseCounter.store(counter);
    if (phase)
        *phase = counter;
}

// Interleaved and mono buffers have a single plane, so any channel maps to plane 0. Otherwise the
// channel number is the plane number, which the caller still checks against the plane count.
uint64_t BDAudioBuffer::bufferIndexForChannelIndex(uint32_t channel) const
{
    if (!isInterleaved() && audioFormat.mChannelsPerFrame >= 2)
        return channel;
    return 0;
}

// Finds the channel's largest magnitude and turns it into decibels relative to full scale, which
// is 1.0 for float and 32767 for 16-bit. An unsupported format, a bad channel index or nothing to
// measure gives the minimal level.
BDAudioLevel BDAudioBuffer::levelForChannelAtIndex(uint32_t channelIndex) const
{
    const bool floatFormat = isFloat(audioFormat);
    const bool intFormat = isInt16(audioFormat);
    if ((!floatFormat && !intFormat) || channelIndex >= audioFormat.mChannelsPerFrame)
        return BDAudioLevel::minimalLevel();
    const uint64_t planeIndex = bufferIndexForChannelIndex(channelIndex);
    const uint8_t* plane = planeIndex < m_buffersCount ? buffers[planeIndex] : nullptr;

    // The measure is bounded by one pool block of scratch, and without a pool there is none.
    auto cache = BDAudioBufferBackingMemoryCache::sharedCache();
    uint64_t values = 0;
    if (cache && plane)
        values = std::min<uint64_t>(BDMemoryBlock::kSizeInBytes / 4, m_currentSamplesCount);

    uint64_t start = 0;
    uint64_t stride = 1;
    if (m_buffersCount == 1 && audioFormat.mChannelsPerFrame >= 2 && isInterleaved()) {
        // In an interleaved plane a channel's values lie one frame apart, starting at its own
        // index.
        stride = audioFormat.mChannelsPerFrame;
        start = channelIndex;
        // Cuts the range down to whole groups of channels: 8192 values with 3 channels become
        // 8190.
        values = values / stride * stride;
    }
    // Stays in place when no value is read. The logarithm of a negative number is NaN, which the
    // test at the end turns into the minimal level.
    float peak = -std::numeric_limits<float>::infinity();
    if (values > start) {
        if (floatFormat) {
            const uint32_t* bits = reinterpret_cast<const uint32_t*>(plane);
            uint32_t largest = 0;
            if (stride == 1) {
                largest = largestMagnitudeBits(bits, values);
            } else {
                for (uint64_t i = start; i < values; i += stride)
                    largest = std::max(largest, bits[i] & 0x7fffffffu);
            }
            // Copying the bytes reads the pattern back as a float without breaking aliasing rules.
            // NaN patterns rank above infinity in the integer search, so a single NaN sample makes
            // the peak NaN and the result minimal.
            std::memcpy(&peak, &largest, sizeof peak);
        } else {
            const int16_t* samples = reinterpret_cast<const int16_t*>(plane);
            int32_t largest = 0;
            // Widening to 32 bits before taking the magnitude matters for -32768, whose positive
            // counterpart does not fit in 16 bits. It comes out just above 0 dB.
            for (uint64_t i = start; i < values; i += stride)
                largest = std::max(largest, std::abs(int32_t(samples[i])));
            peak = float(largest);
        }
    }
    const float dB = floatFormat ? 20.0f * std::log10(peak) : 20.0f * std::log10(peak / 32767.0f);
    // Digital silence is not caught here: a peak of 0 gives minus infinity, which is not NaN and
    // goes on to levelWithdB.
    if (std::isnan(dB))
        return BDAudioLevel::minimalLevel();
    return BDAudioLevel::levelWithdB(dB);
}

// Scales the samples in place, so a view changes the memory it borrows. Float values may go beyond
// 1.0, while 16-bit values are clamped.
void BDAudioBuffer::amplifyBy(const BDAudioLevel& level)
{
    const float gain = level.linear();
    const bool floatFormat = isFloat(audioFormat);
    const bool intFormat = isInt16(audioFormat);
    // A level that is not a number has no gain.
    if ((!floatFormat && !intFormat) || std::isnan(gain))
        return;
    // Every value of each plane's capacity, all channels of an interleaved plane included.
    const uint64_t bytesPerValue = audioFormat.mBitsPerChannel / 8;
    for (uint64_t p = 0; p < m_buffersCount; ++p) {
        if (!buffers[p] || bufferByteSizes[p] < audioFormat.mBytesPerFrame)
            continue;
        const uint64_t count = bufferByteSizes[p] / bytesPerValue;
        if (floatFormat) {
            float* samples = reinterpret_cast<float*>(buffers[p]);
            for (uint64_t i = 0; i < count; ++i)
                samples[i] *= gain;
        } else {
            // Beyond 2^16 every value saturates anyway, and a finite gain keeps zeros zero
            // (0 x infinity is not a number, which no 16-bit value holds).
            const float intGain = std::min(gain, 65536.0f);
            int16_t* samples = reinterpret_cast<int16_t*>(buffers[p]);
            for (uint64_t i = 0; i < count; ++i) {
                // Rounds toward zero, so -3 at half gain becomes -1. The clamp has to come before
                // the cast, since converting an out-of-range float to an integer is undefined:
                // 20000 at gain 2 is 40000 and is stored as 32767.
                const float v = std::trunc(float(samples[i]) * intGain);
                samples[i] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
            }
        }
    }
}
