#pragma once

#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioMix.h"
#include "OrbiskCorvex/output/composition/ZVKMutableComposition.h"
#include "platform/engine/AudioStreamBasicDescription.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class AudioDecoder;
}

// A composition's audio as one interleaved float stream: every audio track decoded at the output
// rate and channel count (silence in empty stretches and after a source ends; a stretched or
// squeezed segment re-timed to fill its place, its pitch kept), run through its
// tap in the audio mix, and summed, block by block, from the start or from where it was sent.
// One thread.
class _ZVKCompositionAudioRenderer final : public ZVKAsset::SoundReader {
public:
    _ZVKCompositionAudioRenderer(const ZVKMutableComposition& composition, std::shared_ptr<ZVKAudioMix> audioMix,
        int sampleRateHz, int channels);
    ~_ZVKCompositionAudioRenderer() override;

    // The next block into `samples` (frames × channels); false at the end or when a source fails
    // (then `errorText` says which).
    bool renderNextBlock(std::vector<float>& samples, std::int64_t& frames) override;
    bool isFinished() const { return m_positionFrames >= m_totalFrames; }
    bool failed() const override { return !m_errorText.empty(); }
    bool seekToTime(platform::MediaTime time) override;
    // Null gives back the mix the renderer was made with.
    void setAudioMix(std::shared_ptr<ZVKAudioMix> audioMix) override;
    const std::string& errorText() const { return m_errorText; }
    std::int64_t positionFrames() const { return m_positionFrames; }
    double positionSeconds() const { return double(m_positionFrames) / m_sampleRateHz; }
    const AudioStreamBasicDescription& format() const { return m_format; }

private:
    struct TrackState {
        std::int32_t trackID = 0;
        std::vector<ZVKMutableComposition::Segment> segments;
        std::shared_ptr<ZVKAudioProcessingTap> tap;
        std::size_t openSegment = SIZE_MAX;
        std::unique_ptr<platform::AudioDecoder> decoder;
        std::vector<float> pending;
        std::size_t pendingOffset = 0;
        std::vector<float> block;
    };
    std::int64_t frameOf(const platform::MediaTime& time) const;
    bool fillTrack(TrackState& track, std::int64_t start, std::int64_t frames);
    bool readSource(TrackState& track, float* out, std::int64_t frames);

    std::vector<TrackState> m_tracks;
    std::shared_ptr<ZVKAudioMix> m_ownAudioMix;
    AudioStreamBasicDescription m_format;
    int m_sampleRateHz;
    int m_channels;
    std::int64_t m_positionFrames = 0;
    std::int64_t m_totalFrames = 0;
    std::string m_errorText;
};
