/*
 * Talks to a PulseAudio server through a threaded mainloop and offers blocking calls on top of its
 * asynchronous API. A method takes the loop lock, starts an operation and waits; the operation's
 * callback, on the loop thread, stores the answer in a query on the caller's stack and signals the
 * loop. Render, capture and event callbacks also run on the loop thread with the lock held, so
 * they must not call these blocking methods. Streams keep a plain pointer to their connection and
 * lock its loop when destroyed, so they must go before it does.
 */
#include "PulseConnection.h"

#include <algorithm>

#include <pulse/pulseaudio.h>

namespace platform {

namespace {

// Locks the loop for the scope.
struct LoopLock {
    explicit LoopLock(pa_threaded_mainloop* loop)
        : loop(loop)
    {
        pa_threaded_mainloop_lock(loop);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
};

// Accepts 32-bit float and signed 16-bit samples in native byte order. The rate is cut to whole
// hertz, and PulseAudio then checks that rate and channel count are in its range.
bool sampleSpecFor(const AudioStreamBasicDescription& format, pa_sample_spec& spec)
{
    if ((format.mFormatFlags & kAudioFormatFlagIsFloat) && format.mBitsPerChannel == 32)
        spec.format = PA_SAMPLE_FLOAT32NE;
    else if ((format.mFormatFlags & kAudioFormatFlagIsSignedInteger) && format.mBitsPerChannel == 16)
        spec.format = PA_SAMPLE_S16NE;
    else
        return false;
    spec.rate = uint32_t(format.mSampleRate);
    spec.channels = uint8_t(format.mChannelsPerFrame);
    return pa_sample_spec_valid(&spec);
}

// Lives on the stack of the waiting method, which must not return before the operation has ended.
struct SinkQuery {
    pa_threaded_mainloop* loop;
    std::vector<PulseSinkInfo> sinks;
    bool failed = false;
};

// Called once per sink with eol 0, then a last time without info: eol is positive at the end of
// the list and negative on an error, such as an unknown sink name. Only that last call wakes the
// waiter.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* query = static_cast<SinkQuery*>(userdata);
    if (eol < 0)
        query->failed = true;
    if (info) {
        PulseSinkInfo sink;
        sink.index = info->index;
        // The info belongs to PulseAudio and lasts only for this call, so the strings are copied.
        sink.name = info->name ? info->name : "";
        sink.description = info->description ? info->description : sink.name;
        // The configured latency is preferred; when it is 0 the measured one stands in. Both are
        // in microseconds: 25000 becomes 0.025 s.
        const pa_usec_t latency = info->configured_latency ? info->configured_latency : info->latency;
        sink.latencySeconds = double(latency) / 1e6;
        query->sinks.push_back(std::move(sink));
    }
    if (eol != 0)
        pa_threaded_mainloop_signal(query->loop, 0);
}

} // namespace

std::unique_ptr<PulseConnection> PulseConnection::connect(const std::string& clientName)
{
    // Owned from the start, so each early return below cleans up through the destructor, which
    // copes with a missing context or loop.
    auto connection = std::unique_ptr<PulseConnection>(new PulseConnection());
    connection->m_mainloop = pa_threaded_mainloop_new();
    if (!connection->m_mainloop)
        return nullptr;
    connection->m_context = pa_context_new(pa_threaded_mainloop_get_api(connection->m_mainloop), clientName.c_str());
    if (!connection->m_context)
        return nullptr;
    // Wakes the wait loop below on each state change. It stays installed, so losing the server
    // later also wakes a thread in waitForOperation().
    pa_context_set_state_callback(
        connection->m_context,
        [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        connection->m_mainloop);
    // A null server means the default one. With no server running the connection fails instead of
    // launching one. No lock is needed yet, as the loop thread has not started.
    if (pa_context_connect(connection->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    if (pa_threaded_mainloop_start(connection->m_mainloop) < 0)
        return nullptr;
    // Taken before the state is read, and released only inside the wait, so a change between the
    // two cannot be missed. Declared after the connection, it is also released first on an early
    // return, which matters because the destructor stops the loop and that must not happen under
    // the lock.
    LoopLock lock(connection->m_mainloop);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(connection->m_context);
        if (state == PA_CONTEXT_READY)
            break;
        // Failed and terminated are the states that are not good; waiting on would never reach
        // ready.
        if (!PA_CONTEXT_IS_GOOD(state))
            return nullptr;
        pa_threaded_mainloop_wait(connection->m_mainloop);
    }
    return connection;
}

PulseConnection::~PulseConnection()
{
    // Stopping the loop first ends its thread, so no callback runs during the rest and no lock is
    // needed. The loop is freed last because the context uses its API.
    if (m_mainloop)
        pa_threaded_mainloop_stop(m_mainloop);
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_mainloop)
        pa_threaded_mainloop_free(m_mainloop);
}

// Call with the loop lock held; the wait releases it so that callbacks can run. Takes over the
// caller's reference to the operation. True means the operation has ended, not that it succeeded,
// so callers keep a result of their own beside it. A null operation is a request that could not be
// made.
bool PulseConnection::waitForOperation(pa_operation* operation)
{
    if (!operation)
        return false;
    // Tested again after each wake, since a signal may belong to something else on the same loop.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(m_mainloop);
    pa_operation_unref(operation);
    return true;
}

std::optional<std::vector<PulseSinkInfo>> PulseConnection::sinks()
{
    LoopLock lock(m_mainloop);
    SinkQuery query { m_mainloop, {}, false };
    if (!waitForOperation(pa_context_get_sink_info_list(m_context, onSinkInfo, &query)) || query.failed)
        return std::nullopt;
    return std::move(query.sinks);
}

std::optional<PulseSinkInfo> PulseConnection::sinkByName(const std::string& name)
{
    LoopLock lock(m_mainloop);
    SinkQuery query { m_mainloop, {}, false };
    // A name the server does not know comes back as an error from onSinkInfo and gives nullopt
    // here.
    if (!waitForOperation(pa_context_get_sink_info_by_name(m_context, name.c_str(), onSinkInfo, &query)) || query.failed
        || query.sinks.empty())
        return std::nullopt;
    return std::move(query.sinks.front());
}

std::optional<std::string> PulseConnection::defaultSinkName()
{
    struct Query {
        pa_threaded_mainloop* loop;
        std::optional<std::string> name;
    } query { m_mainloop, std::nullopt };
    LoopLock lock(m_mainloop);
    auto* operation = pa_context_get_server_info(
        m_context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            // A server without a default sink leaves the name unset, so the caller gets nullopt.
            if (info && info->default_sink_name)
                q->name = info->default_sink_name;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!waitForOperation(operation))
        return std::nullopt;
    return query.name;
}

bool PulseConnection::subscribe(std::function<void(SinkEvent)> onEvent)
{
    LoopLock lock(m_mainloop);
    // Replaced under the lock, so the loop thread cannot be calling the old function meanwhile.
    m_onEvent = std::move(onEvent);
    pa_context_set_subscribe_callback(
        m_context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
            auto* self = static_cast<PulseConnection*>(userdata);
            // The event type packs two values: what changed, and whether it was added, changed or
            // removed.
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            if (!self->m_onEvent)
                return;
            // Sinks report only coming and going; plain changes, such as a new volume, are passed
            // over. Server events cover a new default sink.
            if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_NEW)
                self->m_onEvent(SinkEvent::added);
            else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                self->m_onEvent(SinkEvent::removed);
            else if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
                self->m_onEvent(SinkEvent::serverChanged);
        },
        this);
    auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    struct Query {
        pa_threaded_mainloop* loop;
        bool ok = false;
    } query { m_mainloop };
    auto* operation = pa_context_subscribe(
        m_context, mask,
        [](pa_context*, int success, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            q->ok = success;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    return waitForOperation(operation) && query.ok;
}

// Wakes the thread waiting under the mainloop lock for a stream's state to change.
static void signalLoop(pa_stream*, void* loop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Call with the loop lock held and a state callback installed that signals the loop, or the wait
// would not wake. False once the stream has failed or ended.
bool PulseConnection::waitUntilReady(pa_stream* stream)
{
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            return true;
        if (!PA_STREAM_IS_GOOD(state))
            return false;
        pa_threaded_mainloop_wait(m_mainloop);
    }
}

std::unique_ptr<PulsePlaybackStream> PulseConnection::createPlaybackStream(const AudioStreamBasicDescription& format,
    const std::string& sinkName, double targetLatencySeconds, RenderCallback render)
{
    pa_sample_spec spec {};
    if (!sampleSpecFor(format, spec))
        return nullptr;

    // Declared before the lock, so an early return releases the lock first and the stream's
    // destructor then takes it for itself.
    auto stream = std::unique_ptr<PulsePlaybackStream>(new PulsePlaybackStream());
    stream->m_connection = this;
    stream->m_bytesPerFrame = pa_frame_size(&spec);
    stream->m_render = std::move(render);

    LoopLock lock(m_mainloop);
    stream->m_stream = pa_stream_new(m_context, "Blendora output", &spec, nullptr);
    if (!stream->m_stream)
        return nullptr;
    pa_stream_set_state_callback(stream->m_stream, &signalLoop, m_mainloop);
    // The raw pointer stays valid after the return: moving the unique_ptr does not move the
    // stream, and its destructor removes the callback.
    pa_stream_set_write_callback(stream->m_stream, &PulsePlaybackStream::onWrite, stream.get());
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server.
    attr.maxlength = uint32_t(-1);
    // The target fill in bytes: 0.05 s of 44100 Hz stereo float is 2205 frames of 8 bytes, so
    // 17640.
    attr.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(targetLatencySeconds * 1e6), &spec));
    attr.prebuf = uint32_t(-1);
    // Asks for refills of at least 10 ms, 3528 bytes in the same format.
    attr.minreq = uint32_t(pa_usec_to_bytes(10000, &spec));
    attr.fragsize = uint32_t(-1);
    // Starts corked, so playback waits for setRunning(true). ADJUST_LATENCY makes the target cover
    // the sink's latency too, and the timing flags keep the figures fresh that
    // bufferedLatencySeconds() reads.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY
        | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    // An empty name becomes null, which lets the server pick the sink.
    if (pa_stream_connect_playback(
            stream->m_stream, sinkName.empty() ? nullptr : sinkName.c_str(), &attr, flags, nullptr, nullptr)
        < 0)
        return nullptr;
    if (!waitUntilReady(stream->m_stream))
        return nullptr;
    return stream;
}

std::unique_ptr<PulseRecordStream> PulseConnection::createRecordStream(
    const AudioStreamBasicDescription& format, const std::string& sourceName, CaptureCallback onCapture)
{
    pa_sample_spec spec {};
    if (!sampleSpecFor(format, spec))
        return nullptr;
    // Same order as for playback: the stream outlives the lock on an early return.
    auto stream = std::unique_ptr<PulseRecordStream>(new PulseRecordStream());
    stream->m_connection = this;
    stream->m_bytesPerFrame = pa_frame_size(&spec);
    stream->m_onCapture = std::move(onCapture);

    LoopLock lock(m_mainloop);
    stream->m_stream = pa_stream_new(m_context, "Blendora capture", &spec, nullptr);
    if (!stream->m_stream)
        return nullptr;
    pa_stream_set_state_callback(stream->m_stream, &signalLoop, m_mainloop);
    pa_stream_set_read_callback(stream->m_stream, &PulseRecordStream::onRead, stream.get());
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // Asks for data in pieces of 20 ms: 882 frames at 44100 Hz, 1764 bytes in 16-bit mono. The
    // other fields are left to the server.
    attr.fragsize = uint32_t(pa_usec_to_bytes(20000, &spec));
    // Not corked, so onCapture may already run on the loop thread before this method returns.
    if (pa_stream_connect_record(
            stream->m_stream, sourceName.empty() ? nullptr : sourceName.c_str(), &attr, PA_STREAM_ADJUST_LATENCY)
        < 0)
        return nullptr;
    if (!waitUntilReady(stream->m_stream))
        return nullptr;
    return stream;
}

PulseRecordStream::~PulseRecordStream()
{
    if (!m_stream)
        return;
    LoopLock lock(m_connection->m_mainloop);
    // Callbacks are removed under the lock before disconnecting; from here on the loop thread
    // cannot reach this object.
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
}

void PulseRecordStream::onRead(pa_stream* stream, size_t, void* userdata)
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0)
            return;
        // Zero bytes means the buffer is empty, and then there is nothing to drop.
        if (bytes == 0)
            return;
        // PulseAudio reports a hole in the recording as null data with a size, so onCapture can
        // get a null pointer with a frame count. The data is valid only until the drop below.
        self->m_onCapture(data, bytes / self->m_bytesPerFrame);
        pa_stream_drop(stream);
    }
}

PulsePlaybackStream::~PulsePlaybackStream()
{
    if (!m_stream)
        return;
    LoopLock lock(m_connection->m_mainloop);
    // As for recording, this keeps onWrite() from running on a stream that is being destroyed.
    pa_stream_set_write_callback(m_stream, nullptr, nullptr);
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
}

// Runs on the loop thread when the server wants data. It asks PulseAudio for memory, lets the
// render callback fill it in place and hands it back, until less than one frame of the request is
// left.
void PulsePlaybackStream::onWrite(pa_stream* stream, size_t bytes, void* userdata)
{
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    while (bytes >= self->m_bytesPerFrame) {
        void* data = nullptr;
        // In and out: the request goes in, and PulseAudio may grant less, which is why this is a
        // loop.
        size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
            return;
        // Cuts to whole frames: 4100 bytes at 8 bytes a frame become 4096, or 512 frames.
        size = size / self->m_bytesPerFrame * self->m_bytesPerFrame;
        self->m_render(data, size / self->m_bytesPerFrame);
        pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE);
        // The min keeps the unsigned count from wrapping when more was granted than was still
        // wanted.
        bytes -= std::min(bytes, size);
    }
}

bool PulsePlaybackStream::setRunning(bool running)
{
    LoopLock lock(m_connection->m_mainloop);
    // Corking is pausing, so running passes 0. The callback's only task is to wake the wait.
    return m_connection->waitForOperation(pa_stream_cork(
        m_stream, running ? 0 : 1,
        [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        m_connection->m_mainloop));
}

bool PulsePlaybackStream::moveToSink(uint32_t sinkIndex)
{
    struct Query {
        pa_threaded_mainloop* loop;
        bool ok = false;
    } query { m_connection->m_mainloop };
    LoopLock lock(m_connection->m_mainloop);
    // Moves the live stream by its sink input index, without connecting it again.
    auto* operation = pa_context_move_sink_input_by_index(
        m_connection->m_context, pa_stream_get_index(m_stream), sinkIndex,
        [](pa_context*, int success, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            q->ok = success;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    return m_connection->waitForOperation(operation) && query.ok;
}

std::optional<uint32_t> PulsePlaybackStream::sinkIndex()
{
    LoopLock lock(m_connection->m_mainloop);
    // Asked anew on each call, because the stream may have been moved to another sink since.
    const uint32_t index = pa_stream_get_device_index(m_stream);
    if (index == PA_INVALID_INDEX)
        return std::nullopt;
    return index;
}

double PulsePlaybackStream::bufferedLatencySeconds()
{
    LoopLock lock(m_connection->m_mainloop);
    pa_usec_t latency = 0;
    int negative = 0;
    // Counts as 0 while there is no timing information yet, or when the latency comes out
    // negative.
    if (pa_stream_get_latency(m_stream, &latency, &negative) < 0 || negative)
        return 0;
    return double(latency) / 1e6;
}

} // namespace platform
