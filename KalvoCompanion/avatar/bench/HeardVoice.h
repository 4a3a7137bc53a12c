#pragma once

// The answer's voice as the program plays it, for measuring how the lips keep with it: a playback
// stream with the speech player's settings (40 ms buffer, 10 ms refills and start threshold),
// silent until speech is handed over, noting when the first sample handed over is heard (the
// stream's heard position, device latency included, passes it).
#include "KalvoCompanion/audio/PulseAudioGraph.h"
#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

class HeardVoice {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // False when no sound server answers.
    bool open()
    {
        auto context = platform::PulseContext::connect("bench_speech_to_lips", "phone");
        if (!context)
            return false;
        m_context = std::move(context.value());
        auto stream = platform::PulseStream::create(
            m_context, kalvo::PulseAudioGraph::speechStreamOptions(48000),
            [this](void* output, size_t frames) { fill(static_cast<float*>(output), frames); }, nullptr);
        if (!stream)
            return false;
        m_stream = std::move(stream.value());
        m_stream->setTimer(1000, [this] { check(); });
        m_stream->setCorked(false);
        waitUntilPlaying();
        return true;
    }
    ~HeardVoice()
    {
        m_stream.reset();
        m_context.reset();
    }

    // Any thread: 16 kHz speech, played (at the player's 48 kHz) after what was handed over before.
    void play(std::span<const float> samples)
    {
        std::unique_lock lock(m_mutex);
        if (m_ask && !m_holdSince) {
            // The run's first speech: held as long as the avatar asks.
            const auto now = std::chrono::steady_clock::now();
            m_holdSince = now;
            const auto ask = m_ask;
            lock.unlock();
            const auto delay = ask(std::chrono::milliseconds(0));
            lock.lock();
            if (delay > std::chrono::milliseconds(0))
                m_notBefore = now + delay;
            else
                m_ask = nullptr;
        }
        for (float sample : samples)
            m_queued.insert(m_queued.end(), 3, sample);
    }
    // Drops what is queued; the next speech handed over is a new first sample.
    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_queued.clear();
        m_firstFrame.reset();
        m_heard.reset();
        m_notBefore.reset();
        m_holdSince.reset();
        m_ask = nullptr;
    }
    // Any thread: the next speech handed over is held as the program's speech player holds a run
    // for the avatar (AudioEngine::voiceStartDelay): `ask` is asked with no time held as it comes,
    // and again with the time held each time that wait runs out, until it answers zero.
    using Ask = std::function<std::chrono::milliseconds(std::chrono::milliseconds heldFor)>;
    void holdNextRun(Ask ask)
    {
        std::lock_guard lock(m_mutex);
        m_ask = std::move(ask);
        m_holdSince.reset();
        m_notBefore.reset();
    }
    std::optional<time_point> firstHeard() const
    {
        std::lock_guard lock(m_mutex);
        return m_heard;
    }

private:
    // A new stream is not played at once everywhere: the test environment's null sink finishes
    // the block it rendered before the stream came (up to 2 s) and asks for nothing meanwhile,
    // while the stream's interpolated position runs on as if it played, then holds until the
    // written audio passes it. Speech handed over then would be heard late and its heard time
    // read later still. Until the server takes the audio as it plays and the heard position
    // trails what was written by no more than the buffer and a little, nothing is measured.
    void waitUntilPlaying()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        const uint64_t rate = kalvo::PulseAudioGraph::speechStreamOptions(48000).sampleRateHz;
        uint64_t settledSince = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto heard = m_stream->heardFrame();
            uint64_t written = 0;
            {
                std::lock_guard lock(m_mutex);
                written = m_written;
            }
            const bool trails = heard && written >= *heard && written - *heard <= rate / 10;
            if (!trails) {
                settledSince = 0;
                continue;
            }
            if (settledSince == 0)
                settledSince = written;
            // Half a second of audio taken in step with the heard position.
            if (written - settledSince >= rate / 2)
                return;
        }
        std::fprintf(stderr, "the voice's stream did not settle: its first runs are timed as they come\n");
    }

    // Loop thread.
    void fill(float* output, size_t frames)
    {
        std::unique_lock lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (m_notBefore && now >= *m_notBefore && m_ask) {
            const auto ask = m_ask;
            const auto heldFor = std::chrono::ceil<std::chrono::milliseconds>(now - *m_holdSince);
            lock.unlock();
            const auto more = ask(heldFor);
            lock.lock();
            if (m_notBefore && more > std::chrono::milliseconds(0))
                m_notBefore = now + more;
        }
        if (m_notBefore && now < *m_notBefore) {
            std::fill(output, output + frames, 0.0f);
            m_written += frames;
            return;
        }
        m_notBefore.reset();
        m_ask = nullptr;
        const size_t count = std::min(frames, m_queued.size());
        if (count > 0 && !m_firstFrame && !m_heard)
            m_firstFrame = m_written;
        std::copy_n(m_queued.begin(), count, output);
        m_queued.erase(m_queued.begin(), m_queued.begin() + ptrdiff_t(count));
        std::fill(output + count, output + frames, 0.0f);
        m_written += frames;
    }
    void check()
    {
        const auto heard = m_stream->heardFrame();
        std::lock_guard lock(m_mutex);
        if (m_firstFrame && heard && *heard >= *m_firstFrame) {
            m_heard = std::chrono::steady_clock::now();
            m_firstFrame.reset();
        }
    }

    std::shared_ptr<platform::PulseContext> m_context;
    std::unique_ptr<platform::PulseStream> m_stream;
    mutable std::mutex m_mutex;
    std::deque<float> m_queued;
    uint64_t m_written = 0;
    std::optional<uint64_t> m_firstFrame;
    std::optional<time_point> m_heard;
    std::optional<time_point> m_notBefore;
    std::optional<time_point> m_holdSince;
    Ask m_ask;
};
