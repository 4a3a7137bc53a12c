#pragma once

#include "BDAudioBuffer.h"
#include "BDAudioLevelMeter.h"
#include "BDExport.h"
#include "platform/engine/KeyValueObservable.h"

#include <atomic>
#include <memory>
#include <mutex>

// The base of every source the mixer pulls. A pull writes n samples in the source's format from
// sample 0 into a buffer that already holds n zeroed samples; what the source cannot deliver
// stays silent. Media sources post "moreDataAvailableToPull" and "mediaPlaybackPosition".
class BD_EXPORT BDPullAudioSource : public platform::KeyValueObservable {
public:
    explicit BDPullAudioSource(const AudioStreamBasicDescription& format);
    virtual ~BDPullAudioSource();
    // The create operations of every source give null for a format BDAudioBuffer does not support.
    static std::shared_ptr<BDPullAudioSource> create(const AudioStreamBasicDescription& format);

    virtual AudioStreamBasicDescription audioFormat() const { return m_audioFormat; }
    virtual BDAudioLevelMeter* audioLevelMeter() const { return m_audioLevelMeter.get(); }
    virtual bool paused() const { return m_paused.load(); }
    // Both post "paused" / "looped" notices when the value changes.
    virtual void setPaused(bool paused);
    virtual bool looped() const { return m_looped.load(); }
    virtual void setLooped(bool looped);
    virtual double estimatedPlaybackLatency() const { return m_estimatedPlaybackLatency.load(); }
    virtual void takeInAccountEstimatedPlaybackLatency(double seconds) { m_estimatedPlaybackLatency.store(seconds); }
    virtual CMTime mediaDuration() const { return CMTime::invalid(); }
    virtual CMTime mediaPlaybackPosition() const;
    virtual void setMediaPlaybackPosition(CMTime position);

    virtual bool moreDataAvailableToPull() { return false; }
    virtual void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples);
    virtual void reset() { }
    virtual void dropPrebufferedSamplesToDuration(float seconds);

protected:
    AudioStreamBasicDescription m_audioFormat;
    std::unique_ptr<BDAudioLevelMeter> m_audioLevelMeter;

private:
    std::atomic<bool> m_paused { false };
    std::atomic<bool> m_looped { false };
    std::atomic<double> m_estimatedPlaybackLatency { 0 };
    mutable std::mutex m_positionLock;
    CMTime m_mediaPlaybackPosition;
};

// Always has data; delivers zeros.
class BD_EXPORT BDSilenceAudioSource : public BDPullAudioSource {
public:
    using BDPullAudioSource::BDPullAudioSource;
    static std::shared_ptr<BDSilenceAudioSource> create(const AudioStreamBasicDescription& format);
    bool moreDataAvailableToPull() override { return true; }
    void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples) override;
};
