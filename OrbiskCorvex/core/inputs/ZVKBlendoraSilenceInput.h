#pragma once

#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "platform/engine/AudioStreamBasicDescription.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Silence in a format: a silence source for the mixer and, while `pushAudio` is set, muted
// buffers pushed from a thread of its own at `callbacksPerSecond`, each covering the time since
// the previous one, so that a mixer without a live audio input still has an audio clock.
class ZVK_EXPORT ZVKBlendoraSilenceInput : public ZVKBlendoraInput {
public:
    static constexpr std::uint64_t kDefaultCallbacksPerSecond = 50;

    // Null for a rate of 0.
    static std::shared_ptr<ZVKBlendoraSilenceInput> initWithAudioFormat(const AudioStreamBasicDescription& format,
        bool pushAudio = false, std::uint64_t callbacksPerSecond = kDefaultCallbacksPerSecond);
    ~ZVKBlendoraSilenceInput() override;

    bool containsAudio() const override { return true; }
    bool canPushAudio() const override { return pushAudio(); }
    std::shared_ptr<BDPullAudioSource> audioSource() const override;
    std::optional<std::string> name() const override { return "Silence Input"; }

    bool pushAudio() const { return m_pushAudio.load(); }
    void setPushAudio(bool pushAudio);
    std::uint64_t callbacksPerSecond() const { return m_callbacksPerSecond.load(); }
    // A rate of 0 is refused: the pass length is its inverse.
    void setCallbacksPerSecond(std::uint64_t callbacksPerSecond);
    const AudioStreamBasicDescription& audioFormat() const { return m_audioFormat; }

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    ZVKBlendoraSilenceInput(const AudioStreamBasicDescription& format, std::uint64_t callbacksPerSecond);

private:
    void startPushAudioThread();
    void stopPushAudioThreadIfNeeded();
    // The thread holds the input weakly: an input is never kept alive (or joined) by its own thread.
    static void generateAndPushSilenceBuffers(
        std::weak_ptr<ZVKBlendoraInput> weakInput, std::shared_ptr<struct ZVKSilenceThreadControl> control);

    const AudioStreamBasicDescription m_audioFormat;
    std::atomic<std::uint64_t> m_callbacksPerSecond;
    std::atomic<bool> m_pushAudio { false };
    mutable std::mutex m_sourceLock;
    mutable std::shared_ptr<BDSilenceAudioSource> silenceAudioSource;
    std::mutex m_threadLock;
    std::shared_ptr<struct ZVKSilenceThreadControl> m_threadControl;
    std::thread pushAudioThread;
};
