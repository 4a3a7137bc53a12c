#pragma once

#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/TickClock.h"
#include "platform/engine/AudioStreamBasicDescription.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class ZVKDispatchSourceTimer;

// Silence pushed in blocks of 512 samples from a timer on its own queue while anybody listens;
// each tick pushes the whole blocks owed since the previous tick (by the injected clock) and
// carries the rest over. Every block is stamped 512 samples after the one before.
class ZVK_EXPORT ZVKBlendoraSilenceInput2 : public ZVKBlendoraInput {
public:
    static constexpr std::uint32_t kSamplesPerBuffer = 512;

    // The clock tells how much time passed between ticks (the steady clock when null).
    static std::shared_ptr<ZVKBlendoraSilenceInput2> initWithAudioFormat(
        const AudioStreamBasicDescription& format, std::shared_ptr<platform::TickClock> clock = nullptr);
    ~ZVKBlendoraSilenceInput2() override;

    bool containsAudio() const override { return true; }
    bool canPushAudio() const override { return true; }
    std::shared_ptr<BDPullAudioSource> audioSource() const override;
    std::optional<std::string> name() const override { return "Silence Input"; }
    const AudioStreamBasicDescription& audioFormat() const { return m_audioFormat; }

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    ZVKBlendoraSilenceInput2(const AudioStreamBasicDescription& format, std::shared_ptr<platform::TickClock> clock);
    void inputShouldStartPushingMedia() override;
    void inputShouldStopPushingMedia() override;

private:
    void createAndStartTimer();
    void stopAndDetroyTimer();
    void generateAndPushSilenceBuffers();

    const AudioStreamBasicDescription m_audioFormat;
    std::shared_ptr<platform::TickClock> m_clock;
    mutable std::mutex m_sourceLock;
    mutable std::shared_ptr<BDSilenceAudioSource> silenceAudioSource;
    std::mutex m_timerLock;
    std::shared_ptr<ZVKDispatchSourceTimer> timer;
    // Touched on the working queue only (and by the start on the listener's thread before the
    // timer exists).
    std::optional<platform::TickClock::time_point> lastProcessedTime;
    std::int64_t samplesPushed = 0;
    std::int64_t totalSamplesToPushCount = 0;
    platform::SerialQueue workingQueue;
};
