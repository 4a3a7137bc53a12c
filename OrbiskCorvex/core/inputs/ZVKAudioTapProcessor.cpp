/*
 * Connects one audio track's tap to the blocks that change or receive its audio. The factory
 * builds the chain from input parameters to tap to processor, and the processor holds the
 * parameters in turn. A renderer's prepare stores the format; its process fetches the source audio
 * into the list and runs the blocks on it in place. The format and the parameters are shared
 * between threads under m_lock, while the track and the blocks are const and need no lock.
 */
#include "OrbiskCorvex/core/inputs/ZVKAudioTapProcessor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::shared_ptr<ZVKAudioTapProcessor> ZVKAudioTapProcessor::newWithAudioAssetTrack(
    std::shared_ptr<ZVKAssetTrack> audioAssetTrack, AudioBufferListApplyBlock preApplyBlock,
    DidOutputBufferBlock didOutputBufferBlock, AudioBufferListApplyBlock postApplyBlock)
{
    // The constructor is private, so make_shared could not reach it.
    std::shared_ptr<ZVKAudioTapProcessor> processor(new ZVKAudioTapProcessor(std::move(audioAssetTrack),
        std::move(preApplyBlock), std::move(didOutputBufferBlock), std::move(postApplyBlock)));
    // Without an audio track the caller still gets a processor, but its audioMixInputParameters()
    // stays null.
    const auto& track = processor->m_audioAssetTrack;
    if (!track || track->mediaType != ZVKMediaTypeAudio)
        return processor;
    // The tap's callbacks reach the processor through the reference the tap keeps.
    ZVKAudioTapProcessor* raw = processor.get();
    ZVKAudioProcessingTap::Callbacks callbacks;
    callbacks.prepare = [raw](const AudioStreamBasicDescription& format, std::uint32_t) { raw->setFormat(format); };
    callbacks.process = [raw](std::uint32_t frames, std::uint32_t flags, AudioBufferList* list,
                            const platform::MediaTimeRange& range, const ZVKAudioProcessingTap::SourceFetch& fetch) {
        // A block whose source audio cannot be fetched is left as the renderer gave it.
        if (fetch && !fetch(list, frames))
            return;
        raw->processInOutAudioBufferList(list, frames, range, flags);
    };
    auto parameters = std::make_shared<ZVKAudioMixInputParameters>();
    parameters->trackID = track->trackID;
    // Passing the processor as the tap's client keeps `raw` valid for as long as the tap can call
    // back.
    parameters->audioTapProcessor = std::make_shared<ZVKAudioProcessingTap>(std::move(callbacks), processor);
    processor->internalAudioMixInputParameters = std::move(parameters);
    return processor;
}

ZVKAudioTapProcessor::ZVKAudioTapProcessor(std::shared_ptr<ZVKAssetTrack> track, AudioBufferListApplyBlock pre,
    DidOutputBufferBlock didOutput, AudioBufferListApplyBlock post)
    : m_audioAssetTrack(std::move(track))
    , m_preApplyBlock(std::move(pre))
    , m_didOutputBufferBlock(std::move(didOutput))
    , m_postApplyBlock(std::move(post))
{
}

std::shared_ptr<ZVKAudioMixInputParameters> ZVKAudioTapProcessor::audioMixInputParameters() const
{
    std::lock_guard lock(m_lock);
    return internalAudioMixInputParameters;
}

void ZVKAudioTapProcessor::breakRetainCircleWithAudioMixInputParameters()
{
    // Releasing the parameters can destroy the tap and, with it, the last reference to this
    // processor. Declared outside the locked scope, `dropped` lets go only at the end of the
    // function, after the mutex is unlocked and the flag is written.
    std::shared_ptr<ZVKAudioMixInputParameters> dropped;
    {
        std::lock_guard lock(m_lock);
        dropped = std::move(internalAudioMixInputParameters);
    }
    m_isPreparedForDeletion = true;
}

std::optional<AudioStreamBasicDescription> ZVKAudioTapProcessor::format() const
{
    std::lock_guard lock(m_lock);
    return m_format;
}

void ZVKAudioTapProcessor::setFormat(const AudioStreamBasicDescription& format)
{
    std::lock_guard lock(m_lock);
    m_format = format;
}

std::string ZVKAudioTapProcessor::description() const
{
    char self[48];
    std::snprintf(self, sizeof self, "<ZVKAudioTapProcessor: %p>", static_cast<const void*>(this));
    return std::string(self) + "<audioAssetTrack : " + (m_audioAssetTrack ? m_audioAssetTrack->path : "(null)") + ">";
}

void ZVKAudioTapProcessor::muteAudioBufferList(AudioBufferList* list)
{
    if (!list)
        return;
    for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i)
        if (list->mBuffers[i].mData)
            std::memset(list->mBuffers[i].mData, 0, list->mBuffers[i].mDataByteSize);
}

BDAudioBuffer::Ref ZVKAudioTapProcessor::audioPCMBufferWithFormat(
    const AudioStreamBasicDescription& format, std::uint32_t frameCapacity, const AudioBufferList* list)
{
    auto buffer = BDAudioBuffer::create(format, frameCapacity);
    if (!buffer || !list)
        return buffer;
    // Bytes one buffer can take: 1024 frames of interleaved stereo float, at 8 bytes a frame, give
    // 8192. A longer source is cut there, a shorter one copies just its own bytes.
    const std::size_t capacityBytes = std::size_t(frameCapacity) * format.mBytesPerFrame;
    const std::uint64_t count = std::min<std::uint64_t>(list->mNumberBuffers, buffer->buffersCount());
    for (std::uint64_t i = 0; i < count; ++i) {
        const platform::AudioBuffer& source = list->mBuffers[i];
        if (source.mData)
            std::memcpy(
                buffer->bufferAtIndex(i), source.mData, std::min<std::size_t>(source.mDataByteSize, capacityBytes));
    }
    return buffer;
}

void ZVKAudioTapProcessor::applyGain(float gain, AudioBufferList* list, const AudioStreamBasicDescription* format)
{
    // The format is checked only for being present with a nonzero frame size; the caller must pass
    // 32-bit float samples.
    if (gain == 1.0f || !list || !format || format->mBytesPerFrame == 0)
        return;
    // Silence is written as zeros rather than multiplied, so a negative gain mutes instead of
    // inverting the signal.
    const bool silence = gain < 1.1920929e-7f;
    for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) {
        auto* samples = static_cast<float*>(list->mBuffers[i].mData);
        // 8192 bytes give 2048 samples, which is 1024 frames of stereo.
        if (!samples)
            continue;
        // Every sample of the buffer: interleaved channels share one buffer.
        const std::size_t count = list->mBuffers[i].mDataByteSize / sizeof(float);
        if (silence)
            std::fill(samples, samples + count, 0.0f);
        else
            for (std::size_t k = 0; k < count; ++k)
                samples[k] *= gain;
    }
}

void ZVKAudioTapProcessor::processInOutAudioBufferList(
    AudioBufferList* list, std::uint32_t frames, const platform::MediaTimeRange& range, std::uint32_t flags)
{
    // One copy of the format serves the whole block, so a setFormat meanwhile cannot change it
    // between the steps. The lock is already released when the blocks run, and the pointer they
    // get is valid only during the call.
    const auto processingFormat = format();
    const AudioStreamBasicDescription* description = processingFormat ? &*processingFormat : nullptr;
    if (m_preApplyBlock)
        m_preApplyBlock(list, range, description);
    // The copy is taken between the two changing blocks: it contains what the first one did and
    // nothing of the last one, which may mute the list without silencing the copy. Before a format
    // is set there is no copy and this block is not called.
    if (m_didOutputBufferBlock && processingFormat) {
        auto copy = audioPCMBufferWithFormat(*processingFormat, frames, list);
        // The copy is null if the buffer could not be created, and it is released after this call
        // unless the block retains it.
        m_didOutputBufferBlock(copy.get(), range, flags);
    }
    if (m_postApplyBlock)
        m_postApplyBlock(list, range, description);
}
