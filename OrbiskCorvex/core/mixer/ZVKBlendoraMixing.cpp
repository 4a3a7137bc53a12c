/*
 * Turns the master inputs' callbacks into the mixer's output. A video frame is composed on the
 * video-processing queue, optionally filtered, published through key-value notifications and
 * reported to the data consumer. An audio buffer is filtered, cut into pieces and mixed on the
 * audio queue into a playback and a recording buffer, each pushed into its own delay filter. The
 * two paths meet in setDelayingAudioBuffers(), which holds the audio back while a frame is being
 * composed.
 */
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"

#include <algorithm>

// What each frame of the master video input and each buffer of the master audio input set off:
// composing the output frame, and mixing the audio in pieces of at most 10 ms.

// Video.

void ZVKBlendora::blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput*, platform::PixelBuffer*)
{
    // The input's callback returns only after the frame is composed, so started and locked are
    // tested on the queue that does the work.
    m_driver->runSynchronouslyOnVideoProcessingQueue([&] {
        if (m_started && !m_locked)
            composeVideoFrameIfRequired();
    });
}

void ZVKBlendora::setOutputs(ZVKTextureRef texture, platform::PixelBuffer* buffer)
{
    willChangeValueForKey("outputTexture");
    {
        // The lock covers the assignment alone. Observers run from the notifications with it
        // released, so one that takes the lock does not block itself.
        std::lock_guard lock(m_outputLock);
        m_outputTexture = std::move(texture);
    }
    didChangeValueForKey("outputTexture");
    willChangeValueForKey("outputPixelBuffer");
    {
        std::lock_guard lock(m_outputLock);
        // Retained so the published buffer stays alive when the renderer moves on to another one.
        m_outputPixelBuffer = buffer ? PixelBufferRef::retain(buffer) : nullptr;
    }
    didChangeValueForKey("outputPixelBuffer");
}

void ZVKBlendora::composeVideoFrameIfRequired()
{
    // Leaving here is harmless because the audio is not held back yet.
    if (!applicationIsActive() || m_locked)
        return;
    // From here to the matching call below there must be no early return, or the audio would stay
    // held back; dropped frames also pass through the release.
    setDelayingAudioBuffers(true);
    auto consumer = dataConsumer();
    if (consumer)
        consumer->blendoraDataConsumerIsAboutToStartFrameProcessing(this);

    // Read once, so a filter changed meanwhile does not affect this frame halfway.
    auto filter = postprocessingFilter();
    // The identity filter's pass is skipped: the composed frame is the output.
    const bool elideFilter = filter && filter->isIdentity() && ZVKBlendoraInputComposer::fastPathsEnabled();
    // When a filter pass follows, the composed frame is only its input and is not read back. This
    // has to be set before composing.
    m_videoComposer->textureRenderer()->setReadsBackOutput(!filter || elideFilter);
    ZVKTextureRef texture = m_videoComposer->composeInputsIntoOutputTexture(activeVideoInputs());
    bool success = false;
    // A null texture is a dropped frame: the outputs keep their last values and success stays
    // false.
    if (texture) {
        if (!filter) {
            setOutputs(nullptr, nullptr);
            success = true;
        } else if (elideFilter) {
            setOutputs(texture, m_videoComposer->outputPixelBuffer());
            success = true;
        } else {
            filter->setInputTexture(texture, 0);
            filter->renderWithCompletionHandler(nullptr);
            // No free output buffer for the filter: the frame is dropped, the last one stays.
            if (auto filtered = filter->outputTexture()) {
                setOutputs(filtered, filter->outputPixelBuffer());
                success = true;
            }
        }
    }
    setDelayingAudioBuffers(false);
    // Read again, since the consumer may have been replaced while the frame was made. The finished
    // call comes for failed frames too, with the flag telling which.
    if (consumer = dataConsumer(); consumer) {
        if (success)
            consumer->blendoraDataConsumerProcessedVideoFrameAvailableWithTexture(this, outputTexture());
        consumer->blendoraDataConsumerFrameProcessingIsFinished(this, success);
    }
}

void ZVKBlendora::setDelayingAudioBuffers(bool delaying)
{
    // Both filters switch inside one block, so no audio buffer falls between them. The video queue
    // waits here, so work on the audio queue must not wait for the video queue in turn.
    m_audioStreamProcessingQueue->runSync([&] {
        m_playbackAudioBuffersStreamDelayFilter->setDelaying(delaying);
        m_writeAudioBuffersStreamDelayFilter->setDelaying(delaying);
    });
}

// Audio.

void ZVKBlendora::blendoraInputAudioBufferAvailable(ZVKBlendoraInput*, BDAudioBuffer* buffer)
{
    m_audioStreamProcessingQueue->runSync([&] {
        if (m_started)
            processMasterAudioBuffer(buffer);
    });
}

void ZVKBlendora::processMasterAudioBuffer(BDAudioBuffer* buffer)
{
    if (!buffer)
        return;
    auto master = masterAudioInput();
    // The master's filter runs once over the whole buffer, before it is cut into pieces.
    if (master)
        if (auto filter = master->audioFilter())
            filter->filterAudioBufferFromBlendoraInput(buffer, master.get());
    // At least 1, since a step of zero would never end the loop. With a step of 441, a buffer of
    // 1024 samples gives pieces of 441, 441 and 142.
    const std::uint64_t step = std::uint64_t(std::max(1, m_maxAudioSamplesNumberToProcessAtOnce));
    const std::uint64_t n = buffer->currentSamplesCount();
    // The child buffers view the master's memory, which stays the caller's.
    auto parent = BDAudioBuffer::Ref::retain(buffer);
    for (std::uint64_t offset = 0; offset < n; offset += step) {
        auto piece = parent->childBufferStartingWithSample(offset, std::min(step, n - offset));
        if (piece)
            runAudioMixingStepWithPrimaryBuffer(piece.get());
    }
}

void ZVKBlendora::runAudioMixingStepWithPrimaryBuffer(BDAudioBuffer* primary)
{
    const std::uint64_t n = primary->currentSamplesCount();
    if (n < 1)
        return;
    BDAudioBuffer::Ref recording, playback;
    {
        // Held through the mixing, so the input list keeps its order between setting volumes by
        // index and the callback that looks inputs up by the same index.
        std::lock_guard lock(m_audioProcessingLock);
        if (!m_audioMixer)
            return;
        // Mixed in the mixer's own format: the pieces only give the count.
        recording = BDAudioBuffer::create(m_audioFormat);
        playback = BDAudioBuffer::create(m_audioFormat);
        // Both buffers must have room for the whole piece; otherwise it is skipped and neither
        // stream receives anything.
        if (!recording || !playback || recording->maximalSamplesCount() < n || playback->maximalSamplesCount() < n)
            return;
        recording->extendBySamplesNumber(n);
        playback->extendBySamplesNumber(n);

        const double latency = m_audioOutput ? m_audioOutput->currentLatency() : 0;
        for (const auto& input : m_activeAudioStreamInputs)
            input->setEstimatedPlaybackLatency(latency);
        const float mixerVolume = m_volume.load();
        for (std::size_t i = 0; i < m_mixedAudioInputs.size(); ++i) {
            const auto& input = m_mixedAudioInputs[i];
            // An input at 0.5 under a mixer volume of 0.8 gets a gain of 0.4 in the streams its
            // destination names and 0 in the others.
            const float gain = input->volume() * mixerVolume;
            const auto destination = input->outputDestination();
            m_audioMixer->setVolumeInPlaybackStream(
                (destination & ZVKOutputDestinationSpeakers) ? gain : 0, std::int64_t(i));
            m_audioMixer->setVolumeInRecordingStream(
                (destination & ZVKOutputDestinationRecording) ? gain : 0, std::int64_t(i));
        }
        m_audioMixer->mixSamplesNumber(
            n, recording.get(), playback.get(), [this](std::int64_t index, BDAudioBuffer* b) {
                if (index < 0 || std::size_t(index) >= m_mixedAudioInputs.size())
                    return;
                const auto& input = m_mixedAudioInputs[std::size_t(index)];
                if (auto filter = input->audioFilter())
                    filter->filterAudioBufferFromBlendoraInput(b, input.get());
            });
        if (m_outputDestination.load() & ZVKOutputDestinationSpeakers) {
            auto copy = BDAudioBuffer::create(m_audioFormat);
            if (copy && copy->maximalSamplesCount() >= n) {
                copy->extendBySamplesNumber(n);
                copy->setContentsFromBuffer(recording.get(), 0);
                playback = std::move(copy);
            }
        }
    }
    // Pushed after the lock is released, and in pairs, so both streams receive the same number of
    // samples for each piece.
    m_playbackAudioBuffersStreamDelayFilter->addObject(std::move(playback));
    m_writeAudioBuffersStreamDelayFilter->addObject(std::move(recording));
}
