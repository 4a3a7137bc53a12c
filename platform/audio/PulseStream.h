#pragma once

#include "PulseContext.h"
#include "platform/core/Result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct pa_stream;
struct pa_time_event;

namespace platform {

// An interleaved playback or record stream on a PulseContext. Streams start corked. Every
// callback runs on the loop thread with the loop lock held; the other methods take the lock
// themselves (and may also be called from those callbacks, except moveToDevice).
class PulseStream {
public:
    enum class Direction { playback, record };
    enum class SampleFormat { float32, int16 };
    struct Options {
        Direction direction = Direction::playback;
        SampleFormat sampleFormat = SampleFormat::float32;
        uint32_t sampleRateHz = 48000;
        int channelCount = 1;
        // Playback: the server's target buffer (tlength), refill size (minreq) and start
        // threshold (prebuf, none for the server's choice: a full buffer); record: the fragment size.
        uint32_t bufferMs = 40;
        uint32_t requestMs = 10;
        std::optional<uint32_t> prebufferMs = 10;
        // A device name, or none to follow the server's default device.
        std::optional<std::string> deviceName;
        std::string streamName = "Kalvo Companion";
        // Empty for none.
        std::string mediaRole = "phone";
    };
    // Playback: fill exactly `frames` interleaved frames at `output` (silence when there is
    // nothing to play).
    using Fill = std::function<void(void* output, size_t frames)>;
    // Record: `frames` interleaved frames arrived (null data for a hole of silence).
    using Read = std::function<void(const void* input, size_t frames)>;

    static Result<std::unique_ptr<PulseStream>, PulseError> create(
        std::shared_ptr<PulseContext> context, Options options, Fill fill, Read read);
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    const Options& options() const { return m_options; }
    const std::shared_ptr<PulseContext>& context() const { return m_context; }
    uint32_t deviceIndex() const;
    std::string deviceName() const;
    // Moves the stream to another sink (playback) or source (record) and waits for the server's
    // answer. Not from the loop thread.
    bool moveToDevice(uint32_t deviceIndex);

    void setCorked(bool corked);
    bool isCorked() const { return m_corked.load(); }
    // The stream failed or its device went away for good.
    bool hasFailed() const { return m_failed.load(); }
    // Runs on the loop thread when the stream fails or moves to another device.
    void setStateHandler(std::function<void()> handler);

    // Playback: drops everything the server still holds; new audio starts at once.
    void flush();
    // Runs on the loop thread when the server's answer to a flush moves the written-frames
    // count by `deltaFrames` (negative: back), so that positions taken since can follow.
    void setRebaseHandler(std::function<void(int64_t deltaFrames)> handler);
    // Frames handed to the server so far, on the stream's timeline (playback).
    uint64_t writtenFrames() const { return m_writtenFrames.load(); }
    // The frame being heard now: read position minus the device latency, interpolated.
    std::optional<uint64_t> heardFrame() const;
    // Server plus device latency; record streams report the record side.
    std::optional<uint64_t> latencyUsec() const;

    // A repeating timer on the loop thread.
    void setTimer(uint64_t periodUsec, std::function<void()> tick);

private:
    PulseStream() = default;
    void onWritable(size_t bytes);
    void onReadable();

    std::shared_ptr<PulseContext> m_context;
    Options m_options;
    size_t m_bytesPerFrame = 0;
    pa_stream* m_stream = nullptr;
    Fill m_fill;
    Read m_read;
    std::function<void()> m_stateHandler;
    std::function<void()> m_tick;
    std::function<void(int64_t)> m_rebaseHandler;
    pa_time_event* m_timer = nullptr;
    uint64_t m_timerPeriodUsec = 0;
    std::atomic<bool> m_corked { true };
    std::atomic<bool> m_failed { false };
    std::atomic<uint64_t> m_writtenFrames { 0 };
};

} // namespace platform
