#pragma once

#include "Blendora/BDAudioBuffer.h"
#include "OrbiskCorvex/core/inputs/ZVKAssetTrack.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioMix.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Hands every block of one audio track's audio, while it is played or rendered, to up to three
// blocks: one that may change the samples first, one that gets a PCM copy, one that changes
// them last. The processor, its input parameters and their tap hold each other until
// breakRetainCircleWithAudioMixInputParameters; the blocks run on the renderer's audio thread.
class ZVK_EXPORT ZVKAudioTapProcessor : public std::enable_shared_from_this<ZVKAudioTapProcessor> {
public:
    using AudioBufferListApplyBlock = std::function<void(
        AudioBufferList* list, const platform::MediaTimeRange& range, const AudioStreamBasicDescription* format)>;
    using DidOutputBufferBlock
        = std::function<void(BDAudioBuffer* buffer, const platform::MediaTimeRange& range, std::uint32_t flags)>;

    // Input parameters only for an audio track.
    static std::shared_ptr<ZVKAudioTapProcessor> newWithAudioAssetTrack(std::shared_ptr<ZVKAssetTrack> audioAssetTrack,
        AudioBufferListApplyBlock preApplyBlock, DidOutputBufferBlock didOutputBufferBlock,
        AudioBufferListApplyBlock postApplyBlock);

    std::shared_ptr<ZVKAudioMixInputParameters> audioMixInputParameters() const;
    void breakRetainCircleWithAudioMixInputParameters();
    bool isPreparedForDeletion() const { return m_isPreparedForDeletion.load(); }
    std::optional<AudioStreamBasicDescription> format() const;
    void setFormat(const AudioStreamBasicDescription& format);
    const std::shared_ptr<ZVKAssetTrack>& audioAssetTrack() const { return m_audioAssetTrack; }
    const AudioBufferListApplyBlock& audioBufferListPreApplyBlock() const { return m_preApplyBlock; }
    const DidOutputBufferBlock& didOutputBufferBlock() const { return m_didOutputBufferBlock; }
    const AudioBufferListApplyBlock& audioBufferListPostApplyBlock() const { return m_postApplyBlock; }
    std::string description() const;

    // Zeroes every byte of every buffer; null does nothing.
    static void muteAudioBufferList(AudioBufferList* list);
    // A PCM buffer of the format with `frameCapacity` frames, buffer i of the list copied into its
    // buffer i: never more than the capacity holds, and only as many buffers as both have.
    static BDAudioBuffer::Ref audioPCMBufferWithFormat(
        const AudioStreamBasicDescription& format, std::uint32_t frameCapacity, const AudioBufferList* list);
    // Scales every 32-bit float sample of every buffer (interleaved channels included): gain 1
    // leaves them, a gain below 2^-23 (negative ones too) silences them.
    static void applyGain(float gain, AudioBufferList* list, const AudioStreamBasicDescription* format);

    // The three blocks in order, on one block of audio.
    void processInOutAudioBufferList(
        AudioBufferList* list, std::uint32_t frames, const platform::MediaTimeRange& range, std::uint32_t flags);

private:
    ZVKAudioTapProcessor(std::shared_ptr<ZVKAssetTrack> track, AudioBufferListApplyBlock pre,
        DidOutputBufferBlock didOutput, AudioBufferListApplyBlock post);

    const std::shared_ptr<ZVKAssetTrack> m_audioAssetTrack;
    const AudioBufferListApplyBlock m_preApplyBlock;
    const DidOutputBufferBlock m_didOutputBufferBlock;
    const AudioBufferListApplyBlock m_postApplyBlock;
    mutable std::mutex m_lock;
    std::shared_ptr<ZVKAudioMixInputParameters> internalAudioMixInputParameters;
    std::optional<AudioStreamBasicDescription> m_format;
    std::atomic<bool> m_isPreparedForDeletion { false };
};
