#pragma once

#include "Blendora/BDPullAudioSource.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "platform/engine/AudioStreamBasicDescription.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class ZVKBlendoraInputSound;

class ZVK_EXPORT ZVKBlendoraInputSoundDelegate {
public:
    virtual ~ZVKBlendoraInputSoundDelegate() = default;
    // On the thread that pulled the sound's last samples.
    virtual void blendoraInputSoundDidFinishPlaying(ZVKBlendoraInputSound*) { }
};

// A sound file as a mixer input: its pull source is what the mixer reads; play controls go to
// the source, whose "paused" and "mediaPlaybackPosition" notices are repeated on the main queue.
class ZVK_EXPORT ZVKBlendoraInputSound : public ZVKBlendoraInput {
public:
    // "file" URLs only here (no media library): null for another scheme or a file that cannot be
    // decoded.
    static std::shared_ptr<ZVKBlendoraInputSound> initWithSoundURL(
        const std::string& soundURL, const AudioStreamBasicDescription& outputAudioFormat);
    ~ZVKBlendoraInputSound() override;

    bool containsAudio() const override { return true; }
    std::shared_ptr<BDPullAudioSource> audioSource() const override { return m_audioSource; }
    BDAudioLevelMeter* audioLevelMeter() const override { return m_audioSource->audioLevelMeter(); }
    std::optional<std::string> name() const override { return "Audio"; }

    bool paused() const { return m_audioSource->paused(); }
    void setPaused(bool paused);
    bool looped() const { return m_audioSource->looped(); }
    void setLooped(bool looped) { m_audioSource->setLooped(looped); }
    platform::MediaTime mediaDuration() const { return m_audioSource->mediaDuration(); }
    platform::MediaTime mediaPlaybackPosition() const { return m_audioSource->mediaPlaybackPosition(); }
    void setMediaPlaybackPosition(platform::MediaTime position) { m_audioSource->setMediaPlaybackPosition(position); }

    const std::string& soundURL() const { return m_soundURL; }
    std::shared_ptr<ZVKBlendoraInputSoundDelegate> soundInputDelegate() const;
    void setSoundInputDelegate(const std::shared_ptr<ZVKBlendoraInputSoundDelegate>& delegate);
    std::string description() const;

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    ZVKBlendoraInputSound(std::string soundURL, std::shared_ptr<BDPullAudioSource> source);
    void initialize() override;

private:
    void moreDataAvailableChanged();

    const std::string m_soundURL;
    const std::shared_ptr<BDPullAudioSource> m_audioSource;
    mutable std::mutex m_delegateLock;
    std::weak_ptr<ZVKBlendoraInputSoundDelegate> soundInputDelegateRef;
    std::atomic<bool> m_moreDataAvailable { false };
    // Last: the observations end before what they touch goes.
    platform::ObservationToken m_pausedObservation;
    platform::ObservationToken m_positionObservation;
    platform::ObservationToken m_moreDataObservation;
};
