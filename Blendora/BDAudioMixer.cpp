/*
 * Pulls sources into buffers of their own, then mixes those buffers into a recording output and a
 * playback output with separate volumes. Within a step the mixing unit renders in chunks and calls
 * back for each bus, and the callback points it at the matching input buffer. The step, the adding
 * and removing of sources and the dropping of prebuffered samples all run under m_lock. The input
 * list itself is replaced, not edited, so a snapshot taken earlier stays valid without that lock.
 */
#include "BDAudioMixer.h"

#include "BDMultichannelMixerUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The mixing unit's gain range; a volume that is not a number is silence.
float clampedVolume(float volume)
{
    // NaN needs its own test because it compares false with both bounds, and the clamp would let
    // it through.
    return std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
}

} // namespace

void BDAudioMixerInput::setVolumeInRecordingStream(float volume)
{
    m_volumeInRecordingStream.store(clampedVolume(volume));
}

void BDAudioMixerInput::setVolumeInPlaybackStream(float volume)
{
    m_volumeInPlaybackStream.store(clampedVolume(volume));
}

// m_audioSource is declared before m_buffer and so is initialised first. The buffer has to take
// its format from the member, since the parameter has been moved from by then.
BDAudioMixerInput::BDAudioMixerInput(std::shared_ptr<BDPullAudioSource> source)
    : m_audioSource(std::move(source))
    , m_buffer(BDAudioBuffer::create(m_audioSource->audioFormat()))
{
}

std::shared_ptr<BDAudioMixerInput> BDAudioMixerInput::create(std::shared_ptr<BDPullAudioSource> source)
{
    if (!source)
        return nullptr;
    auto input = std::make_shared<BDAudioMixerInput>(std::move(source));
    // An input whose buffer could not be created is discarded here, so the inputs in the mixer's
    // list always have one.
    return input->m_buffer ? input : nullptr;
}

BDAudioMixer::BDAudioMixer(const AudioStreamBasicDescription& format)
    : m_audioFormat(format)
    , pullInputSources(std::make_shared<const InputList>())
    , m_playbackLevelMeter(std::make_unique<BDAudioLevelMeter>())
    , m_recordingLevelMeter(std::make_unique<BDAudioLevelMeter>())
{
    m_valid = initMixer();
}

BDAudioMixer::~BDAudioMixer() = default;

std::shared_ptr<BDAudioMixer> BDAudioMixer::create(const AudioStreamBasicDescription& format)
{
    if (!BDAudioBuffer::isFormatSupported(&format))
        return nullptr;
    auto mixer = std::make_shared<BDAudioMixer>(format);
    // The constructor cannot report a failed setup, so it records the outcome in m_valid and a
    // half-built mixer is dropped here.
    return mixer->m_valid ? mixer : nullptr;
}

bool BDAudioMixer::initMixer()
{
    if (!BDAudioBuffer::isFormatSupported(&m_audioFormat))
        return false;
    mixerNodeInstance = std::make_unique<BDMultichannelMixerUnit>();
    if (!mixerNodeInstance->initialize(m_audioFormat, maxFramesNumbersProcessedAtOnce))
        return false;
    mixerNodeInstance->setOutputVolume(1.0f);
    if (!setupInputsCount(8))
        return false;
    // Non-interleaved stereo needs two planes with one channel each; interleaved stereo needs a
    // single plane holding both.
    const uint32_t planes = platform::isNonInterleaved(m_audioFormat) ? m_audioFormat.mChannelsPerFrame : 1;
    m_outputListStorage.assign(sizeof(AudioBufferList) + planes * sizeof(platform::AudioBuffer), 0);
    // Points into the vector's memory, so m_outputListStorage must not be resized after this.
    m_outputList = reinterpret_cast<AudioBufferList*>(m_outputListStorage.data());
    m_outputList->mNumberBuffers = planes;
    // Up to 64 audible inputs fit without growing these vectors during a step.
    m_streamBuffers.reserve(64);
    m_streamVolumes.reserve(64);
    mixerTime = 0;
    return true;
}

bool BDAudioMixer::setupInputsCount(uint32_t count)
{
    if (!mixerNodeInstance->setInputElementCount(count))
        return false;
    // Each bus gets the same callback with this mixer as its context; the bus number alone tells
    // the inputs apart.
    for (uint32_t bus = 0; bus < count; ++bus) {
        if (!mixerNodeInstance->setRenderCallback(bus, &BDAudioMixer::readBufferStaticCallback, this))
            return false;
    }
    return true;
}

uint32_t BDAudioMixer::inputBusCount() const
{
    // The bus count can change in the middle of a step, so this waits for the step to finish.
    std::lock_guard lock(m_lock);
    return mixerNodeInstance->inputElementCount();
}

std::shared_ptr<const BDAudioMixer::InputList> BDAudioMixer::inputsSnapshot() const
{
    std::lock_guard lock(m_snapshotLock);
    return pullInputSources;
}

std::shared_ptr<const BDAudioMixer::InputList> BDAudioMixer::replaceInputs(std::shared_ptr<const InputList> list)
{
    std::lock_guard lock(m_snapshotLock);
    // After the swap the parameter holds the old list. Returning it lets the caller decide when
    // the old inputs are destroyed, outside m_snapshotLock.
    pullInputSources.swap(list);
    return list;
}

bool BDAudioMixer::addPullAudioSource(const std::shared_ptr<BDPullAudioSource>& source)
{
    // The buses take the input buffers as they are: a source in any other format would be read
    // with the mixer's frame size.
    if (!source)
        return false;
    const AudioStreamBasicDescription format = source->audioFormat();
    if (!AudioStreamBasicDescriptionsEqual(&format, &m_audioFormat))
        return false;
    auto input = BDAudioMixerInput::create(source);
    if (!input)
        return false;
    // Declared ahead of the lock so that the replaced list is released only after m_lock is
    // unlocked.
    std::shared_ptr<const InputList> old;
    std::lock_guard lock(m_lock);
    // The change is made on a copy; snapshots already handed out keep the list they were given.
    auto list = std::make_shared<InputList>(*inputsSnapshot());
    list->push_back(std::move(input));
    old = replaceInputs(std::move(list));
    return true;
}

void BDAudioMixer::removePullAudioSource(const BDPullAudioSource* source)
{
    // Declared first: the replaced list, and the input it may own, go after the lock.
    std::shared_ptr<const InputList> old;
    std::lock_guard lock(m_lock);
    old = inputsSnapshot();
    // Matches by address and takes the first hit, so a source added twice needs two removals.
    auto found
        = std::find_if(old->begin(), old->end(), [&](const auto& i) { return i->audioSource().get() == source; });
    if (found == old->end())
        return;
    auto list = std::make_shared<InputList>(*old);
    list->erase(list->begin() + (found - old->begin()));
    // The returned list can be dropped at once because old still holds it.
    replaceInputs(std::move(list));
}

std::vector<std::shared_ptr<BDPullAudioSource>> BDAudioMixer::pullAudioSources() const
{
    // Held for the walk: a temporary snapshot would die before the loop, and an add or remove
    // meanwhile frees the list it walks.
    const auto inputs = inputsSnapshot();
    std::vector<std::shared_ptr<BDPullAudioSource>> sources;
    sources.reserve(inputs->size());
    for (const auto& input : *inputs)
        sources.push_back(input->audioSource());
    return sources;
}

void BDAudioMixer::setVolumeInRecordingStream(float volume, int64_t index)
{
    // The index is a place in the current list, so removing a source shifts the ones after it. An
    // index outside the list is ignored.
    auto inputs = inputsSnapshot();
    if (index >= 0 && index < int64_t(inputs->size()))
        (*inputs)[size_t(index)]->setVolumeInRecordingStream(volume);
}

void BDAudioMixer::setVolumeInPlaybackStream(float volume, int64_t index)
{
    auto inputs = inputsSnapshot();
    if (index >= 0 && index < int64_t(inputs->size()))
        (*inputs)[size_t(index)]->setVolumeInPlaybackStream(volume);
}

void BDAudioMixer::mixSamplesNumber(
    uint64_t n, BDAudioBuffer* writeBuffer, BDAudioBuffer* playbackBuffer, const PreMixingCallback& preMixingCallback)
{
    // Held until both mixes are done, which is what makes removePullAudioSource wait for the step.
    std::lock_guard lock(m_lock);
    const auto inputs = inputsSnapshot();
    for (size_t i = 0; i < inputs->size(); ++i) {
        const auto& input = (*inputs)[i];
        BDAudioBuffer* buffer = input->buffer().get();
        buffer->reset();
        if (!buffer->extendBySamplesNumber(n))
            continue;
        if (input->audioSource()->moreDataAvailableToPull())
            input->audioSource()->fillAudioBuffer(buffer, n);
        // Runs with m_lock held, so the callback must not add or remove sources or ask for the bus
        // count, or it would deadlock. Volume setters are fine, and a volume set here already
        // counts in this step because volumes are read later.
        if (preMixingCallback)
            preMixingCallback(int64_t(i), buffer);
    }
    // An output in another format keeps what it held, as one holding another count does.
    const auto inMixerFormat = [this](const BDAudioBuffer* output) {
        return output && AudioStreamBasicDescriptionsEqual(&output->format(), &m_audioFormat);
    };
    auto mixStream = [&](bool recording, BDAudioBuffer* output) {
        m_streamBuffers.clear();
        m_streamVolumes.clear();
        for (const auto& input : *inputs) {
            const float volume = recording ? input->volumeInRecordingStream() : input->volumeInPlaybackStream();
            // Silent inputs take no bus, so bus numbers follow the audible inputs and not the
            // list. Volumes of 1, 0 and 0.5 put the first input on bus 0 and the third on bus 1.
            if (volume > 0) {
                m_streamBuffers.push_back(input->buffer().get());
                m_streamVolumes.push_back(volume);
            }
        }
        mixBuffers(m_streamBuffers, m_streamVolumes, output);
    };
    // Both streams mix the same pulled buffers, so a source is pulled once per step however many
    // outputs there are.
    if (inMixerFormat(writeBuffer))
        mixStream(true, writeBuffer);
    if (inMixerFormat(playbackBuffer))
        mixStream(false, playbackBuffer);
    m_playbackLevelMeter->updateLevelWithAudioBuffer(playbackBuffer);
    m_recordingLevelMeter->updateLevelWithAudioBuffer(writeBuffer);
}

void BDAudioMixer::mixBuffers(
    const std::vector<BDAudioBuffer*>& buffers, const std::vector<float>& volumes, BDAudioBuffer* output)
{
    const uint64_t n = output->currentSamplesCount();
    if (buffers.empty()) {
        output->mute();
        return;
    }
    // The callback hands out raw pointers at the mixing offset, so each input has to hold as many
    // samples as the output. One that differs leaves the output as it was.
    for (const BDAudioBuffer* buffer : buffers) {
        if (buffer->currentSamplesCount() != n)
            return;
    }
    // Tells the callback which buffer belongs to which bus. It points at the caller's vector, so
    // it is cleared again once rendering ends.
    currentlyRenderredBuffers = &buffers;
    for (size_t i = 0; i < volumes.size(); ++i)
        mixerNodeInstance->setInputVolume(uint32_t(i), volumes[i]);
    mixerNodeInstance->reset();
    if (buffers.size() > 8 && buffers.size() != mixerNodeInstance->inputElementCount())
        setupInputsCount(uint32_t(buffers.size()));

    const uint64_t bpf = m_audioFormat.mBytesPerFrame;
    currentMixingOffsetInSamples = 0;
    // Renders at most 4096 frames at a time: 10000 samples take chunks of 4096, 4096 and 1808.
    while (uint64_t(currentMixingOffsetInSamples) < n) {
        const uint32_t length
            = uint32_t(std::min<uint64_t>(n - uint64_t(currentMixingOffsetInSamples), maxFramesNumbersProcessedAtOnce));
        // The output's buffer list over [offset, offset + length).
        for (uint32_t p = 0; p < m_outputList->mNumberBuffers; ++p) {
            auto* plane = static_cast<uint8_t*>(output->bufferAtIndex(p));
            m_outputList->mBuffers[p].mData = plane + uint64_t(currentMixingOffsetInSamples) * bpf;
            m_outputList->mBuffers[p].mDataByteSize = uint32_t(length * bpf);
            m_outputList->mBuffers[p].mNumberChannels
                = BDAudioBuffer::audioBuffersListBufferChannelsCountForFormat(m_audioFormat);
        }
        mixerNodeInstance->render(m_outputList, length, mixerTime);
        // Advanced only after the render, because the callback uses the offset to find the start
        // of the current chunk in the input buffers.
        currentMixingOffsetInSamples += int32_t(length);
        mixerTime += double(length) / m_audioFormat.mSampleRate;
    }
    currentlyRenderredBuffers = nullptr;
}

void BDAudioMixer::readBufferStaticCallback(
    void* context, uint32_t* actionFlags, double, uint32_t bus, uint32_t frames, AudioBufferList* ioData)
{
    static_cast<BDAudioMixer*>(context)->fillAudioBufferForMixing(ioData, frames, bus, actionFlags);
}

void BDAudioMixer::fillAudioBufferForMixing(AudioBufferList* list, uint32_t frames, uint32_t bus, uint32_t* flags)
{
    // A bus beyond the audible inputs, as when three inputs are mixed on eight buses, reports
    // silence with null data.
    if (currentlyRenderredBuffers && bus < currentlyRenderredBuffers->size()) {
        // Hand over the input's memory at the mixing offset without copying.
        const BDAudioBuffer* buffer = (*currentlyRenderredBuffers)[bus];
        // The same byte offset serves each plane, just as for the output list. With 4 bytes per
        // frame the second chunk starts at 4096 * 4 = 16384.
        const uint64_t offset = uint64_t(currentMixingOffsetInSamples) * m_audioFormat.mBytesPerFrame;
        // Stops at the smaller plane count, so neither list is indexed past its end.
        for (uint32_t p = 0; p < list->mNumberBuffers && p < buffer->buffersCount(); ++p) {
            list->mBuffers[p].mData = static_cast<uint8_t*>(buffer->bufferAtIndex(p)) + offset;
            list->mBuffers[p].mDataByteSize = uint32_t(frames * m_audioFormat.mBytesPerFrame);
        }
        return;
    }
    *flags |= BDMultichannelMixerUnit::kOutputIsSilence;
    for (uint32_t p = 0; p < list->mNumberBuffers; ++p)
        list->mBuffers[p].mData = nullptr;
}

void BDAudioMixer::dropPrebufferedAudioSamplesToDuration(float seconds)
{
    // Keeps the drop from running in the middle of a step, while the sources are being pulled.
    std::lock_guard lock(m_lock);
    const auto inputs = inputsSnapshot();
    for (const auto& input : *inputs)
        input->audioSource()->dropPrebufferedSamplesToDuration(seconds);
}
