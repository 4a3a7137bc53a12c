#pragma once

#include "AudioStreamBasicDescription.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace platform {

struct PulseSinkInfo {
    uint32_t index = 0;
    std::string name; // persistent identifier
    std::string description; // what people see
    double latencySeconds = 0; // the sink's own latency
};

class PulsePlaybackStream;
class PulseRecordStream;

// One connection to the sound server on its own threaded main loop. Queries block the caller
// (never call them from a callback of this connection). Callbacks run on the loop's thread.
class PulseConnection {
public:
    enum class SinkEvent { added, removed, serverChanged };

    static std::unique_ptr<PulseConnection> connect(const std::string& clientName);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    std::optional<std::vector<PulseSinkInfo>> sinks();
    std::optional<PulseSinkInfo> sinkByName(const std::string& name);
    std::optional<std::string> defaultSinkName();
    // Sink arrivals and removals and server changes (the default sink among them), on the loop thread.
    bool subscribe(std::function<void(SinkEvent)> onEvent);

    // Renders `frames` frames of interleaved PCM into `data`, on the loop thread.
    using RenderCallback = std::function<void(void* data, size_t frames)>;
    // A corked playback stream of interleaved `format` (32-bit float or 16-bit integer) on the
    // given sink (the default one when empty).
    std::unique_ptr<PulsePlaybackStream> createPlaybackStream(const AudioStreamBasicDescription& format,
        const std::string& sinkName, double targetLatencySeconds, RenderCallback render);

    // Captured interleaved PCM (`frames` frames; null data stands for a hole of silence), on the loop thread.
    using CaptureCallback = std::function<void(const void* data, size_t frames)>;
    // A running capture stream of interleaved `format` from the given source (a sink's monitor
    // is "<sink>.monitor"), delivering about every 10 ms.
    std::unique_ptr<PulseRecordStream> createRecordStream(
        const AudioStreamBasicDescription& format, const std::string& sourceName, CaptureCallback onCapture);

private:
    friend class PulsePlaybackStream;
    friend class PulseRecordStream;
    PulseConnection() = default;
    bool waitForOperation(pa_operation* operation);
    // Called with the mainloop locked; false when the stream failed instead.
    bool waitUntilReady(pa_stream* stream);

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    std::function<void(SinkEvent)> m_onEvent;
};

class PulsePlaybackStream {
public:
    ~PulsePlaybackStream();
    bool setRunning(bool running);
    bool moveToSink(uint32_t sinkIndex);
    std::optional<uint32_t> sinkIndex();
    // Audio written but not yet played, as the server reports it.
    double bufferedLatencySeconds();

private:
    friend class PulseConnection;
    PulsePlaybackStream() = default;
    static void onWrite(pa_stream* stream, size_t bytes, void* userdata);

    PulseConnection* m_connection = nullptr;
    pa_stream* m_stream = nullptr;
    size_t m_bytesPerFrame = 0;
    PulseConnection::RenderCallback m_render;
};

class PulseRecordStream {
public:
    ~PulseRecordStream();

private:
    friend class PulseConnection;
    PulseRecordStream() = default;
    static void onRead(pa_stream* stream, size_t bytes, void* userdata);

    PulseConnection* m_connection = nullptr;
    pa_stream* m_stream = nullptr;
    size_t m_bytesPerFrame = 0;
    PulseConnection::CaptureCallback m_onCapture;
};

} // namespace platform
