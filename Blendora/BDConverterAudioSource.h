#pragma once

#include "BDAudioConverter.h"
#include "BDPullAudioSource.h"

#include <memory>

// Pulls a wrapped source in its own format and converts to the output format; across sample
// rates it pulls what the rate ratio asks for and keeps converted samples left over. Flags, position,
// resets and trimming are passed on to the wrapped source.
class BD_EXPORT BDConverterAudioSource : public BDPullAudioSource {
public:
    BDConverterAudioSource(std::shared_ptr<BDPullAudioSource> source, const AudioStreamBasicDescription& outputFormat);
    static std::shared_ptr<BDConverterAudioSource> create(
        std::shared_ptr<BDPullAudioSource> source, const AudioStreamBasicDescription& outputFormat);

    const std::shared_ptr<BDPullAudioSource>& audioSource() const { return m_audioSource; }
    BDAudioConverter* audioConverter() const { return m_audioConverter.get(); }

    AudioStreamBasicDescription audioFormat() const override;
    BDAudioLevelMeter* audioLevelMeter() const override;
    bool paused() const override;
    void setPaused(bool paused) override;
    bool looped() const override;
    void setLooped(bool looped) override;
    void takeInAccountEstimatedPlaybackLatency(double seconds) override;
    CMTime mediaDuration() const override;
    CMTime mediaPlaybackPosition() const override;
    void setMediaPlaybackPosition(CMTime position) override;
    bool moreDataAvailableToPull() override;
    void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples) override;
    void reset() override;
    void dropPrebufferedSamplesToDuration(float seconds) override;

private:
    std::shared_ptr<BDPullAudioSource> m_audioSource;
    std::unique_ptr<BDAudioConverter> m_audioConverter;
    BDAudioBuffer::Ref m_sourceBuffer; // reused between pulls
    BDAudioBuffer::Ref m_pending; // converted samples not yet delivered
};
