/*
 * Mixes several inputs into one output by summing. initialize() fixes the sample format and the
 * layout of the buffer list lent to the callbacks, so it has to come before render(). For each
 * slice render() clears the output, asks the buses that have a callback for their audio one after
 * another and adds it, scaled by bus volume times output volume. Float sums are left unclamped,
 * while 16-bit sums are clamped after every bus.
 */
#include "BDMultichannelMixerUnit.h"

#include "BDExport.h"

#include <algorithm>
#include <cstring>

namespace {

// __restrict promises that input and output do not overlap, so a callback must not hand back the
// output's own memory.
BD_VECTOR_CLONES void accumulateFloat(float* __restrict out, const float* __restrict in, size_t count, float volume)
{
    for (size_t i = 0; i < count; ++i)
        out[i] += in[i] * volume;
}

void accumulateInt16(int16_t* out, const int16_t* in, size_t count, float volume)
{
    for (size_t i = 0; i < count; ++i) {
        // 30000 plus 10000 at volume 0.5 gives 35000, stored as 32767; without the clamp the cast
        // would be out of range.
        const float v = float(out[i]) + float(in[i]) * volume;
        out[i] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
    }
}

} // namespace

bool BDMultichannelMixerUnit::initialize(const AudioStreamBasicDescription& format, uint32_t maximumFramesPerSlice)
{
    // The float flag decides alone: a 16-bit format flagged float and signed is neither.
    const bool isFloat = (format.mFormatFlags & platform::kAudioFormatFlagIsFloat) != 0;
    const bool isInt16 = !isFloat && (format.mFormatFlags & platform::kAudioFormatFlagIsSignedInteger);
    const uint32_t valueBits = isFloat ? 32 : 16;
    const uint32_t valuesPerFrame = platform::isNonInterleaved(format) ? 1 : format.mChannelsPerFrame;
    // Frames must be packed: stereo float needs 8 bytes per frame interleaved, 4 when planar.
    if (format.mFormatID != platform::kAudioFormatLinearPCM || (!isFloat && !isInt16)
        || format.mBitsPerChannel != valueBits || format.mChannelsPerFrame == 0
        || format.mBytesPerFrame != valuesPerFrame * (valueBits / 8))
        return false;
    m_format = format;
    m_isFloat = isFloat;
    m_maximumFramesPerSlice = maximumFramesPerSlice;
    const uint32_t planes = platform::isNonInterleaved(format) ? format.mChannelsPerFrame : 1;
    // Holds the list header and its entries in one allocation. m_busList points into it, so the
    // vector must not be resized without setting the pointer again.
    m_busListStorage.assign(sizeof(AudioBufferList) + planes * sizeof(platform::AudioBuffer), 0);
    m_busList = reinterpret_cast<AudioBufferList*>(m_busListStorage.data());
    m_busList->mNumberBuffers = planes;
    return true;
}

bool BDMultichannelMixerUnit::setInputElementCount(uint32_t count)
{
    if (count == 0)
        return false;
    m_buses.resize(count);
    return true;
}

bool BDMultichannelMixerUnit::setRenderCallback(uint32_t bus, RenderCallback callback, void* context)
{
    if (bus >= m_buses.size())
        return false;
    m_buses[bus].callback = callback;
    m_buses[bus].context = context;
    return true;
}

void BDMultichannelMixerUnit::setInputVolume(uint32_t bus, float volume)
{
    if (bus < m_buses.size())
        m_buses[bus].volume = volume;
}

bool BDMultichannelMixerUnit::render(AudioBufferList* output, uint32_t frames, double sampleTime)
{
    if (!output || frames > m_maximumFramesPerSlice || output->mNumberBuffers != m_busList->mNumberBuffers)
        return false;
    const bool isFloat = m_isFloat;
    const uint32_t bytes = frames * m_format.mBytesPerFrame;
    // 512 frames of interleaved stereo float are 4096 bytes, or 1024 values.
    const size_t values = bytes / (m_format.mBitsPerChannel / 8);
    for (uint32_t p = 0; p < output->mNumberBuffers; ++p)
        std::memset(output->mBuffers[p].mData, 0, bytes);

    const uint32_t channelsPerBuffer = platform::isNonInterleaved(m_format) ? 1 : m_format.mChannelsPerFrame;
    for (uint32_t bus = 0; bus < m_buses.size(); ++bus) {
        const Bus& b = m_buses[bus];
        if (!b.callback)
            continue;
        // Rewritten for each bus: the callback sets the data pointers, and those of the previous
        // bus must not linger.
        for (uint32_t p = 0; p < m_busList->mNumberBuffers; ++p)
            m_busList->mBuffers[p] = { channelsPerBuffer, bytes, nullptr };
        uint32_t flags = 0;
        b.callback(b.context, &flags, sampleTime, bus, frames, m_busList);
        if (flags & kOutputIsSilence)
            continue;
        const float volume = b.volume * m_outputVolume;
        for (uint32_t p = 0; p < m_busList->mNumberBuffers; ++p) {
            // A plane left null or shorter than the slice is skipped, as summing would read past
            // its data.
            const void* in = m_busList->mBuffers[p].mData;
            if (!in || m_busList->mBuffers[p].mDataByteSize < bytes)
                continue;
            if (isFloat)
                accumulateFloat(
                    static_cast<float*>(output->mBuffers[p].mData), static_cast<const float*>(in), values, volume);
            else
                accumulateInt16(
                    static_cast<int16_t*>(output->mBuffers[p].mData), static_cast<const int16_t*>(in), values, volume);
        }
    }
    return true;
}
