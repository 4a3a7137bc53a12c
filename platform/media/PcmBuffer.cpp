/*
 * Holds PCM audio as one byte vector per plane and moves it between formats through an
 * AudioResampler. Raw bytes enter by make, which fixes the format and capacity; the typed
 * accessors then view the same storage as 16-bit or float samples. For a stream, the caller keeps
 * one resampler from makeResampler, passes it to resampled block by block and drains it with a
 * null input; convertedOrNothing runs that whole sequence for a single buffer. The frame length,
 * not the capacity, bounds what is read, muted, appended or converted.
 */
#include "PcmBuffer.h"

#include "platform/engine/AudioResampler.h"

#include <algorithm>
#include <cstring>

namespace platform {

// The planes are sized from m_frameCapacity, so that member must stay declared before m_planes.
// Negative counts become zero, storage starts as silence, and the frame length stays 0 until it is
// set.
PcmBuffer::PcmBuffer(const PcmFormat& format, int frameCapacity)
    : m_format(format)
    , m_frameCapacity(std::max(0, frameCapacity))
    , m_planes(size_t(std::max(0, format.planeCount())),
          std::vector<uint8_t>(size_t(m_frameCapacity) * size_t(std::max(0, format.bytesPerFrame())), 0))
{
}

std::optional<PcmBuffer> PcmBuffer::make(const QByteArray& bytes, const PcmFormat& format)
{
    if (bytes.isEmpty() || !format.isValid())
        return std::nullopt;
    // A trailing partial frame is dropped: 7 bytes of interleaved 16-bit stereo, 4 bytes a frame,
    // make 1 frame, and the last 3 bytes are not copied.
    const int frames = int(bytes.size() / format.bytesPerFrame());
    if (frames == 0)
        return std::nullopt;
    PcmBuffer buffer(format, frames);
    buffer.m_frameLength = frames;
    // The plane is sized in whole frames and can be smaller than the input, hence the smaller of
    // the two sizes.
    std::memcpy(buffer.plane(0), bytes.constData(), std::min<size_t>(size_t(bytes.size()), buffer.m_planes[0].size()));
    return buffer;
}

Result<PcmBuffer, PcmBuffer::Failure> PcmBuffer::makeChecked(const QByteArray& bytes, const PcmFormat& format)
{
    // Tested ahead of make, which returns nothing for empty bytes as well and would hide the
    // reason.
    if (bytes.isEmpty())
        return Failure::emptyData;
    auto buffer = make(bytes, format);
    if (!buffer)
        return Failure::unableToCreateAudioBuffer;
    return std::move(*buffer);
}

void PcmBuffer::setFrameLength(int frames)
{
    // Out-of-range lengths are clamped, not refused, which keeps the length within the allocated
    // planes. Growing it exposes whatever the storage already holds.
    m_frameLength = std::clamp(frames, 0, m_frameCapacity);
}

const int16_t* PcmBuffer::int16Data(int plane) const
{
    // The sample type is checked because the cast would otherwise read float bytes as integers; a
    // mismatch gives null.
    return m_format.sampleFormat == SampleFormat::int16 ? reinterpret_cast<const int16_t*>(this->plane(plane))
                                                        : nullptr;
}

int16_t* PcmBuffer::int16Data(int plane)
{
    return m_format.sampleFormat == SampleFormat::int16 ? reinterpret_cast<int16_t*>(this->plane(plane)) : nullptr;
}

const float* PcmBuffer::floatData(int plane) const
{
    return m_format.sampleFormat == SampleFormat::float32 ? reinterpret_cast<const float*>(this->plane(plane))
                                                          : nullptr;
}

float* PcmBuffer::floatData(int plane)
{
    return m_format.sampleFormat == SampleFormat::float32 ? reinterpret_cast<float*>(this->plane(plane)) : nullptr;
}

std::vector<int16_t> PcmBuffer::int16Samples() const
{
    // A default-constructed buffer has no planes, so plane 0 may be touched only after this test.
    if (m_frameLength == 0 || m_planes.empty() || m_format.sampleFormat != SampleFormat::int16)
        return {};
    const auto* samples = int16Data(0);
    if (!m_format.interleaved || m_format.channelCount == 1)
        return std::vector<int16_t>(samples, samples + m_frameLength);
    // Interleaved channels alternate, so the first one is found every channelCount samples: in
    // stereo L0 R0 L1 R1, indices 0 and 2.
    std::vector<int16_t> first(static_cast<size_t>(m_frameLength));
    for (int i = 0; i < m_frameLength; ++i)
        first[size_t(i)] = samples[i * m_format.channelCount];
    return first;
}

std::vector<float> PcmBuffer::floatSamples() const
{
    // Mirrors int16Samples: a buffer of the other sample type gives an empty vector, not converted
    // samples.
    if (m_frameLength == 0 || m_planes.empty() || m_format.sampleFormat != SampleFormat::float32)
        return {};
    const auto* samples = floatData(0);
    if (!m_format.interleaved || m_format.channelCount == 1)
        return std::vector<float>(samples, samples + m_frameLength);
    std::vector<float> first(static_cast<size_t>(m_frameLength));
    for (int i = 0; i < m_frameLength; ++i)
        first[size_t(i)] = samples[i * m_format.channelCount];
    return first;
}

void PcmBuffer::mute()
{
    // Interleaved buffers have one plane holding every channel.
    const size_t bytes = size_t(m_frameLength) * size_t(m_format.bytesPerFrame());
    for (auto& plane : m_planes)
        std::memset(plane.data(), 0, std::min(bytes, plane.size()));
}

QByteArray PcmBuffer::bytes() const
{
    if (m_planes.empty())
        return {};
    // Copies the bytes out, so the result stays valid when this buffer changes or goes away. In a
    // planar format this is the first channel alone.
    return QByteArray(
        reinterpret_cast<const char*>(m_planes[0].data()), qsizetype(m_frameLength) * m_format.bytesPerFrame());
}

bool PcmBuffer::append(const PcmBuffer& other)
{
    if (!(other.m_format == m_format) && m_frameCapacity != 0)
        return false;
    // A default-constructed buffer has no layout of its own, so it takes the other's format before
    // anything is sized.
    if (m_frameCapacity == 0 && m_planes.empty())
        *this = PcmBuffer(other.m_format, 0);
    const int needed = m_frameLength + other.m_frameLength;
    const size_t bytesPerFrame = size_t(m_format.bytesPerFrame());
    if (needed > m_frameCapacity) {
        // At least doubling keeps repeated small appends from reallocating each time: with
        // capacity 100 and length 90, adding 20 frames needs 110 and allocates 200.
        const int capacity = std::max(needed, m_frameCapacity * 2);
        for (auto& plane : m_planes)
            plane.resize(size_t(capacity) * bytesPerFrame);
        m_frameCapacity = capacity;
    }
    for (int p = 0; p < planeCount(); ++p)
        std::memcpy(plane(p) + size_t(m_frameLength) * bytesPerFrame, other.plane(p),
            size_t(other.m_frameLength) * bytesPerFrame);
    // Updated last, because the copies above use the old length as their write offset.
    m_frameLength = needed;
    return true;
}

PcmBuffer PcmBuffer::converted(const PcmFormat& target) const
{
    auto output = convertedOrNothing(target);
    // On failure the copy keeps the source format, so a caller that depends on the target must
    // compare format() or use convertedOrNothing.
    return output ? std::move(*output) : *this;
}

std::optional<PcmBuffer> PcmBuffer::convertedOrNothing(const PcmFormat& target) const
{
    if (m_format == target)
        return *this;
    // The resampler lives for this call alone, so no history carries over from one buffer to the
    // next.
    auto resampler = makeResampler(m_format, target);
    if (!resampler)
        return std::nullopt;
    auto output = resampled(*resampler, this, target);
    if (!output)
        return std::nullopt;
    // The resampler holds back some frames until it is drained. If the drain fails, the frames
    // already converted are still returned.
    if (auto tail = resampled(*resampler, nullptr, target))
        output->append(*tail);
    return output;
}

std::unique_ptr<AudioResampler> PcmBuffer::makeResampler(const PcmFormat& from, const PcmFormat& to)
{
    if (!from.isValid() || !to.isValid())
        return nullptr;
    // The program's audio has always mixed channels the way libswresample does.
    return AudioResampler::create(
        from.streamDescription(), to.streamDescription(), AudioResampler::ChannelMixing::constantPower);
}

// The caller's resampler keeps its state between calls, so blocks must be passed in stream order
// and the null input last. Formats are checked first because the plane pointers are handed over
// untyped; a drain has no input format to check.
std::optional<PcmBuffer> PcmBuffer::resampled(
    AudioResampler& resampler, const PcmBuffer* input, const PcmFormat& outputFormat)
{
    const auto& made = resampler.inputFormat();
    if (!sameStreamDescription(resampler.outputFormat(), outputFormat.streamDescription())
        || (input && (!made || !sameStreamDescription(*made, input->format().streamDescription()))))
        return std::nullopt;
    const int inputFrames = input ? input->frameLength() : 0;
    // A little room over the estimate for the resampler's rounding.
    const int capacity = int(resampler.estimateOutputFrames(inputFrames)) + 16;
    // At least one frame is allocated, so the output pointers refer to real storage even when the
    // estimate is tiny.
    PcmBuffer output(outputFormat, std::max(capacity, 1));
    std::vector<const uint8_t*> from(size_t(input ? input->planeCount() : 0));
    for (size_t p = 0; p < from.size(); ++p)
        from[p] = input->plane(int(p));
    std::vector<uint8_t*> to(size_t(output.planeCount()));
    for (size_t p = 0; p < to.size(); ++p)
        to[p] = output.plane(int(p));
    const int64_t produced
        = resampler.convert(input ? from.data() : nullptr, inputFrames, to.data(), output.frameCapacity());
    if (produced < 0)
        return std::nullopt;
    output.setFrameLength(int(produced));
    return output;
}

} // namespace platform
