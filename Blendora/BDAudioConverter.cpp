/*
 * Turns audio buffers of changing input formats into one fixed output format, one buffer per call.
 * A buffer already in that format passes straight through; for others the format pair is checked
 * and a resampler matching the last converted input format is reused or built. Because the
 * resampler outlives the call, buffers have to arrive in stream order. Results go into a new
 * output buffer that is sized by an estimate and then trimmed to what was produced.
 */
#include "BDAudioConverter.h"

#include "BDAudioBufferBackingMemoryCache.h"
#include "platform/engine/AudioResampler.h"

#include <algorithm>
#include <vector>

BDAudioConverter::BDAudioConverter(const AudioStreamBasicDescription& outputFormat)
    : outputAudioStreamDescription(outputFormat)
{
    // Balanced by the stop call in the destructor, so each converter holds one use of the shared
    // cache for its lifetime.
    BDAudioBufferBackingMemoryCache::startSharedCacheUsage();
}

BDAudioConverter::~BDAudioConverter()
{
    cleanupConverter();
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
}

std::unique_ptr<BDAudioConverter> BDAudioConverter::create(const AudioStreamBasicDescription& outputFormat)
{
    if (!BDAudioBuffer::isFormatSupported(&outputFormat))
        return nullptr;
    return std::make_unique<BDAudioConverter>(outputFormat);
}

bool BDAudioConverter::canConvert(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output)
{
    if (!BDAudioBuffer::isFormatSupported(&input) || !BDAudioBuffer::isFormatSupported(&output)
        || !platform::AudioResampler::isConvertible(input) || !platform::AudioResampler::isConvertible(output))
        return false;
    const double ratio = input.mSampleRate / output.mSampleRate;
    // The limit works in both directions: 48000 to 8000 gives 6 and 8000 to 48000 gives about
    // 0.167, both between 1/128 and 128.
    return ratio <= kMaximumRateRatio && ratio >= 1 / kMaximumRateRatio;
}

bool BDAudioConverter::createConverterWithStreamDescription(const AudioStreamBasicDescription& input)
{
    audioConverter = platform::AudioResampler::create(input, outputAudioStreamDescription);
    if (!audioConverter)
        return false;
    converterInputStreamDescription = input;
    ++m_convertersCreated;
    return true;
}

void BDAudioConverter::cleanupConverter()
{
    audioConverter.reset();
}

BDAudioBuffer::Ref BDAudioConverter::convertBufferToOutputFormat(const BDAudioBuffer::Ref& buffer)
{
    if (!buffer)
        return nullptr;
    const AudioStreamBasicDescription& input = buffer->format();
    if (AudioStreamBasicDescriptionsEqual(&input, &outputAudioStreamDescription))
        return buffer;
    if (!canConvert(input, outputAudioStreamDescription))
        return nullptr;
    if (audioConverter && !AudioStreamBasicDescriptionsEqual(&input, &converterInputStreamDescription))
        cleanupConverter();
    // A failed build leaves audioConverter null, so the next buffer tries again.
    if (!audioConverter && !createConverterWithStreamDescription(input))
        return nullptr;

    auto output = BDAudioBuffer::create(outputAudioStreamDescription);
    if (!output || output->maximalSamplesCount() == 0)
        return nullptr;
    const uint64_t capacity = output->maximalSamplesCount();
    // Only the input whose output fits one block is converted; the rest is not kept.
    uint64_t inputFrames = buffer->currentSamplesCount();
    const double ratio = input.mSampleRate / outputAudioStreamDescription.mSampleRate;
    // With room for 4096 output frames, going from 44100 to 48000 has the ratio 0.91875, so at
    // most 3763 input frames are taken.
    inputFrames = std::min<uint64_t>(inputFrames, uint64_t(double(capacity) * ratio));

    const uint64_t estimate
        = std::min<uint64_t>(uint64_t(audioConverter->estimateOutputFrames(int64_t(inputFrames))), capacity);
    // The whole estimate is claimed first to give the resampler room to write. The unused tail is
    // given back below: 24 frames when 1024 were estimated and 1000 produced.
    output->extendBySamplesNumber(estimate);

    std::vector<const uint8_t*> in(buffer->buffersCount());
    for (uint64_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<const uint8_t*>(buffer->bufferAtIndex(i));
    std::vector<uint8_t*> out(output->buffersCount());
    for (uint64_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t*>(output->bufferAtIndex(i));

    // The output keeps exactly what the resampler produced: its delay stays inside it instead of
    // becoming runs of zeros in the stream.
    const int64_t produced = audioConverter->convert(in.data(), int64_t(inputFrames), out.data(), int64_t(estimate));
    if (produced < 0)
        return nullptr;
    output->reduceBySampleNumbers(estimate - uint64_t(produced));
    output->setPresentationTimestamp(buffer->presentationTimestamp());
    return output;
}
