#pragma once

#include "platform/media/PcmBuffer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kalvo {

class WebRTCAudioCustomProcessingDelegate;

// Moves a hook's samples off the audio thread: every 10 ms (thread "call-audio-fwd") drains the
// hook's ring through one stateful resampler to 16 kHz mono float (lip sync's format) and hands
// the block to `deliver`. One resampler for the whole call: a fresh one per block would click at
// block edges and round every block's length.
class RemoteAudioForwarder {
public:
    using Deliver = std::function<void(const platform::PcmBuffer&)>;

    RemoteAudioForwarder(std::shared_ptr<WebRTCAudioCustomProcessingDelegate> hook, Deliver deliver);
    ~RemoteAudioForwarder();
    RemoteAudioForwarder(const RemoteAudioForwarder&) = delete;
    RemoteAudioForwarder& operator=(const RemoteAudioForwarder&) = delete;

    // Ends the thread; nothing is delivered afterwards. Safe to call twice.
    void stop();
    // Drains what the ring holds now (whole 10 ms blocks) and delivers it; the thread calls
    // this every 10 ms. Public for tests that drive it without the thread.
    void drain();
    uint64_t deliveredFrames() const { return m_delivered.load(std::memory_order_relaxed); }

    static std::unique_ptr<RemoteAudioForwarder> startThread(
        std::shared_ptr<WebRTCAudioCustomProcessingDelegate> hook, Deliver deliver);

private:
    struct Resampler;
    void run();

    std::shared_ptr<WebRTCAudioCustomProcessingDelegate> m_hook;
    Deliver m_deliver;
    std::unique_ptr<Resampler> m_resampler;
    std::atomic<uint64_t> m_delivered { 0 };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kalvo
