#pragma once

#include "platform/audio/SpscRing.h"

#include <QString>

#include <atomic>
#include <memory>
#include <string>

namespace webrtc {
class CustomProcessing;
}

namespace kalvo {

// One audio hook of a call's audio processing module ("Capture PostProcessing" or "Render
// PreProcessing"). The module calls it on its audio threads, one call at a time; each block's
// first channel goes into a lock-free ring as floats in [-1, 1] for a non-real-time reader.
// Blocks are ignored while the hook is idle: before the module initialises it and after the
// module that carried it is gone.
class WebRTCAudioCustomProcessingDelegate {
public:
    enum class State { Idle, Processing };

    explicit WebRTCAudioCustomProcessingDelegate(QString name);

    const QString& name() const { return m_name; }
    State state() const { return m_state.load(std::memory_order_acquire); }
    int sampleRate() const { return m_sampleRate.load(std::memory_order_acquire); }
    int channels() const { return m_channels.load(std::memory_order_acquire); }

    // The module's three calls. `channel0` holds `frames` samples on the 16-bit scale.
    void initialize(int sampleRate, int channels);
    void process(const float* channel0, size_t frames);
    void release();

    // Samples of processed blocks, oldest first (one second at 96 kHz at most).
    platform::SpscRing<float>& ring() { return m_ring; }
    // Blocks ignored because the hook was idle.
    uint64_t ignoredBlocks() const { return m_ignored.load(std::memory_order_relaxed); }

    // The module's side of this hook: the module owns it, and its end makes this hook idle.
    static std::unique_ptr<webrtc::CustomProcessing> makeProcessor(
        std::shared_ptr<WebRTCAudioCustomProcessingDelegate> hook);

private:
    static constexpr size_t ringCapacity = 96000;
    static constexpr size_t maxBlockFrames = 960;

    QString m_name;
    std::atomic<State> m_state { State::Idle };
    std::atomic<int> m_sampleRate { 0 };
    std::atomic<int> m_channels { 0 };
    std::atomic<uint64_t> m_ignored { 0 };
    platform::SpscRing<float> m_ring { ringCapacity };
    float m_scratch[maxBlockFrames] {};
};

} // namespace kalvo
