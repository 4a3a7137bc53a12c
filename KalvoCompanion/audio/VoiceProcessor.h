#pragma once

#include "AudioTime.h"
#include "platform/audio/SpscRing.h"
#include "platform/media/PcmBuffer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace kalvo {

// The microphone's voice processing: echo cancellation against what the speaker plays, noise
// suppression and gain control (the WebRTC audio processing module), in 10 ms steps on its own
// thread ("audio-dsp"), handing on blocks of a fixed length. The capture and render feeds are
// lock-free and may be called from one real-time thread each.
class VoiceProcessor {
public:
    using BlockHandler = std::function<void(platform::PcmBuffer& block, const AudioTime& time)>;

    VoiceProcessor(int captureRateHz, int renderRateHz);
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    int captureRateHz() const { return m_captureRateHz; }
    int renderRateHz() const { return m_renderRateHz; }

    // Off: blocks pass unprocessed.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isEnabled() const { return m_enabled; }
    // The delay between a render sample being fed and its echo being captured, in ms.
    void setStreamDelayMs(int delayMs) { m_streamDelayMs = delayMs; }
    // Blocks of `blockFrames` frames (mono float at the capture rate) go to `handler` on the
    // processing thread. Set before start().
    void setBlockHandler(int blockFrames, BlockHandler handler);

    void start();
    void stop();

    // Real-time feeds. `data` null stands for silence.
    void pushCapture(const float* data, size_t frames);
    void pushRender(const float* data, size_t frames);
    // Forgets buffered input (a stream restart).
    void resetCapture() { m_resetRequested = true; }

    // Synchronous use without the thread (benchmarks, tests): one 10 ms frame each.
    void processRenderFrame(const float* frame);
    void processCaptureFrame(float* frame);
    int captureFrameSize() const { return m_captureRateHz / 100; }
    int renderFrameSize() const { return m_renderRateHz / 100; }

    size_t droppedCaptureFrames() const { return m_captureRing.dropped(); }

private:
    void run();
    void drain();

    const int m_captureRateHz;
    const int m_renderRateHz;
    std::unique_ptr<webrtc::AudioProcessing, void (*)(webrtc::AudioProcessing*)> m_apm;
    std::atomic<bool> m_enabled { true };
    std::atomic<int> m_streamDelayMs { 0 };
    std::atomic<bool> m_resetRequested { false };
    platform::SpscRing<float> m_captureRing;
    platform::SpscRing<float> m_renderRing;

    int m_blockFrames = 0;
    BlockHandler m_handler;
    platform::PcmBuffer m_block;
    std::vector<float> m_captureFrame;
    std::vector<float> m_renderFrame;
    int64_t m_capturedFrames = 0;
    uint64_t m_blockStartNs = 0;

    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_pending { false };
    std::atomic<bool> m_running { false };
    std::thread m_thread;
};

} // namespace kalvo
