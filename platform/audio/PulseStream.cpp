/*
 * Runs one playback or record stream on a PulseContext. create blocks until the server has
 * accepted the stream, which starts corked, so no audio flows before setCorked(false). After that
 * libpulse calls on the loop thread, with the loop lock held: onWritable has the fill callback
 * produce samples, onReadable hands recorded ones to the read callback. The methods for other
 * threads take the same lock and so do not overlap with these callbacks. Playback counts the
 * frames it wrote; flush sets that count back to the server's position and reports the jump to the
 * rebase handler.
 */
#include "PulseStream.h"

#include <algorithm>
#include <cstring>

#include <pulse/pulseaudio.h>

namespace platform {

namespace {

PulseError contextError(pa_context* context)
{
    // Failed stream calls leave their code on the context, which is why the error is read there.
    const int code = pa_context_errno(context);
    return PulseError { code, pa_strerror(code) };
}

pa_sample_format_t sampleFormat(PulseStream::SampleFormat format)
{
    // Both formats use the machine's own byte order, so callbacks can treat the buffer as plain
    // int16 or float arrays.
    return format == PulseStream::SampleFormat::int16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
}

} // namespace

Result<std::unique_ptr<PulseStream>, PulseError> PulseStream::create(
    std::shared_ptr<PulseContext> context, Options options, Fill fill, Read read)
{
    if (!context || !context->isConnected())
        return PulseError { PA_ERR_CONNECTIONREFUSED, "No sound server" };
    // The channel field is 8 bits wide. Without the clamp 258 would wrap to 2 and pass; clamped to
    // 255 it exceeds libpulse's limit and is refused.
    const pa_sample_spec spec { sampleFormat(options.sampleFormat), options.sampleRateHz,
        uint8_t(std::clamp(options.channelCount, 0, 255)) };
    if (options.channelCount <= 0 || !pa_sample_spec_valid(&spec))
        return PulseError { PA_ERR_INVALID, "Invalid sample format" };

    std::unique_ptr<PulseStream> self(new PulseStream);
    // The stream shares ownership of the context, so the loop outlives it.
    self->m_context = context;
    self->m_options = options;
    // A frame is one sample for each channel: 4 bytes for int16 stereo, 8 for float stereo.
    self->m_bytesPerFrame = pa_frame_size(&spec);
    self->m_fill = std::move(fill);
    self->m_read = std::move(read);

    PulseContext::Lock lock(*context);
    pa_proplist* properties = pa_proplist_new();
    if (!options.mediaRole.empty())
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, options.mediaRole.c_str());
    // The null channel map selects libpulse's default layout for the channel count.
    self->m_stream
        = pa_stream_new_with_proplist(context->context(), options.streamName.c_str(), &spec, nullptr, properties);
    pa_proplist_free(properties);
    if (!self->m_stream)
        return contextError(context->context());

    PulseStream* raw = self.get();
    pa_stream_set_state_callback(
        self->m_stream,
        [](pa_stream* stream, void* userdata) {
            auto* self = static_cast<PulseStream*>(userdata);
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                // Set before the handler runs, so that calls it makes back into the stream already
                // see the failure.
                self->m_failed = true;
                if (self->m_stateHandler)
                    self->m_stateHandler();
            }
            // Sent on every state change, since create waits for the ready state as well as for a
            // failure.
            self->m_context->signal();
        },
        raw);
    pa_stream_set_moved_callback(
        self->m_stream,
        [](pa_stream*, void* userdata) {
            auto* self = static_cast<PulseStream*>(userdata);
            // A move to another device uses the same handler as a failure, with no argument to
            // tell them apart; the handler has to look at the stream.
            if (self->m_stateHandler)
                self->m_stateHandler();
        },
        raw);

    // Rounded down to whole bytes. At 48000 Hz int16 stereo, 192000 bytes a second give 192 per
    // ms, so a bufferMs of 20 becomes 3840 bytes.
    const uint32_t bytesPerMs = uint32_t(pa_bytes_per_second(&spec) / 1000);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes); // (uint32_t)-1: the server's choice
    // Timing updates with interpolation let heardFrame and latencyUsec answer between the server's
    // reports. ADJUST_LATENCY has the server tune the device's latency towards the requested
    // buffer size.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING
        | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    // Null lets the server pick the device. The pointer refers into options, which lives until
    // create returns.
    const char* deviceName = options.deviceName ? options.deviceName->c_str() : nullptr;
    int status;
    if (options.direction == Direction::playback) {
        attributes.tlength = options.bufferMs * bytesPerMs;
        attributes.minreq = options.requestMs * bytesPerMs;
        // Unset and 0 differ: unset leaves the amount to the server, while 0 turns prebuffering
        // off.
        if (options.prebufferMs)
            attributes.prebuf = *options.prebufferMs * bytesPerMs;
        pa_stream_set_write_callback(
            self->m_stream,
            [](pa_stream*, size_t bytes, void* userdata) { static_cast<PulseStream*>(userdata)->onWritable(bytes); },
            raw);
        status = pa_stream_connect_playback(self->m_stream, deviceName, &attributes, flags, nullptr, nullptr);
    } else {
        attributes.fragsize = options.bufferMs * bytesPerMs;
        pa_stream_set_read_callback(
            self->m_stream,
            [](pa_stream*, size_t, void* userdata) { static_cast<PulseStream*>(userdata)->onReadable(); }, raw);
        status = pa_stream_connect_record(self->m_stream, deviceName, &attributes, flags);
    }
    if (status < 0)
        return contextError(context->context());
    // The lock has been held since before the stream was connected, and the wait gives it up while
    // asleep, so no state change is missed.
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(self->m_stream);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state))
            return contextError(context->context());
        pa_threaded_mainloop_wait(context->mainloop());
    }
    self->m_failed = false;
    return self;
}

PulseStream::~PulseStream()
{
    if (!m_context)
        return;
    // With the lock held no callback is in progress, and by the time it is released the timer and
    // the stream callbacks are gone.
    PulseContext::Lock lock(*m_context);
    if (m_timer)
        pa_threaded_mainloop_get_api(m_context->mainloop())->time_free(m_timer);
    if (m_stream) {
        // Cleared before disconnecting, which changes the state and would otherwise call the state
        // handler during destruction.
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
}

uint32_t PulseStream::deviceIndex() const
{
    PulseContext::Lock lock(*m_context);
    return pa_stream_get_device_index(m_stream);
}

std::string PulseStream::deviceName() const
{
    PulseContext::Lock lock(*m_context);
    const char* name = pa_stream_get_device_name(m_stream);
    return name ? name : "";
}

bool PulseStream::moveToDevice(uint32_t deviceIndex)
{
    struct Query {
        const PulseContext* owner;
        bool moved = false;
    } query { m_context.get() };
    auto answered = [](pa_context*, int success, void* userdata) {
        auto* query = static_cast<Query*>(userdata);
        // Stays false when the server refuses, the request cannot be sent or the connection is
        // lost before the answer.
        query->moved = success;
        query->owner->signal();
    };
    PulseContext::Lock lock(*m_context);
    // On the loop thread waitFor would block the thread that has to deliver the answer, so the
    // move is refused there.
    if (m_failed || m_context->isLoopThread())
        return false;
    // Moves are requested on the context by the stream's server index. Playback streams are sink
    // inputs there, record streams source outputs.
    const uint32_t stream = pa_stream_get_index(m_stream);
    m_context->waitFor(m_options.direction == Direction::playback
            ? pa_context_move_sink_input_by_index(m_context->context(), stream, deviceIndex, answered, &query)
            : pa_context_move_source_output_by_index(m_context->context(), stream, deviceIndex, answered, &query));
    return query.moved;
}

void PulseStream::setStateHandler(std::function<void()> handler)
{
    PulseContext::Lock lock(*m_context);
    // Under the lock the old handler cannot be running on the loop thread while another thread
    // replaces it.
    m_stateHandler = std::move(handler);
}

void PulseStream::setRebaseHandler(std::function<void(int64_t deltaFrames)> handler)
{
    PulseContext::Lock lock(*m_context);
    m_rebaseHandler = std::move(handler);
}

void PulseStream::setCorked(bool corked)
{
    PulseContext::Lock lock(*m_context);
    if (m_failed)
        return;
    // Records what was asked for, without waiting for the server to confirm it.
    m_corked = corked;
    if (pa_operation* operation = pa_stream_cork(m_stream, corked ? 1 : 0, nullptr, nullptr))
        pa_operation_unref(operation);
}

void PulseStream::flush()
{
    PulseContext::Lock lock(*m_context);
    if (m_failed || m_options.direction != Direction::playback)
        return;
    // The server moves its write position back to what is being played; ask for the new
    // position so that the written-frames count stays on the stream's timeline.
    pa_operation* flushing = pa_stream_flush(
        m_stream,
        [](pa_stream* stream, int, void* userdata) {
            // Asked from the flush's own callback, so the position is read after the server has
            // dealt with the flush.
            pa_operation* updating = pa_stream_update_timing_info(
                stream,
                [](pa_stream* stream, int success, void* userdata) {
                    auto* self = static_cast<PulseStream*>(userdata);
                    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
                    // A write index marked corrupt or below zero is no usable position; the old
                    // count then stays.
                    if (success && timing && !timing->write_index_corrupt && timing->write_index >= 0) {
                        const uint64_t written = uint64_t(timing->write_index) / self->m_bytesPerFrame;
                        // With 4-byte frames, a count of 48000 and a server index of 153600 bytes
                        // give 38400 frames, so the count becomes 38400 and the handler gets
                        // -9600.
                        const int64_t delta = int64_t(written) - int64_t(self->m_writtenFrames.exchange(written));
                        if (delta != 0 && self->m_rebaseHandler)
                            self->m_rebaseHandler(delta);
                    }
                },
                userdata);
            if (updating)
                pa_operation_unref(updating);
        },
        this);
    if (flushing)
        pa_operation_unref(flushing);
}

std::optional<uint64_t> PulseStream::heardFrame() const
{
    PulseContext::Lock lock(*m_context);
    if (m_failed)
        return std::nullopt;
    pa_usec_t usec = 0;
    // Fails until the first timing information has arrived, so a fresh stream may have no answer
    // yet.
    if (pa_stream_get_time(m_stream, &usec) < 0)
        return std::nullopt;
    // Multiplied before dividing to keep the precision: 500000 microseconds at 48000 Hz make frame
    // 24000.
    return usec * m_options.sampleRateHz / 1000000;
}

std::optional<uint64_t> PulseStream::latencyUsec() const
{
    PulseContext::Lock lock(*m_context);
    if (m_failed)
        return std::nullopt;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_stream, &usec, &negative) < 0)
        return std::nullopt;
    // libpulse returns size and sign apart; a latency below zero is reported as 0, not as its
    // size.
    return negative ? 0 : usec;
}

void PulseStream::setTimer(uint64_t periodUsec, std::function<void()> tick)
{
    PulseContext::Lock lock(*m_context);
    m_tick = std::move(tick);
    m_timerPeriodUsec = periodUsec;
    // A stream has one timer. A later call replaces the function and the period, but the shot
    // already scheduled still comes at its old time.
    if (m_timer)
        return;
    m_timer = pa_context_rttime_new(
        m_context->context(), pa_rtclock_now() + periodUsec,
        [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
            auto* self = static_cast<PulseStream*>(userdata);
            if (self->m_tick)
                self->m_tick();
            // A time event fires once and has to be armed again. The period counts from the end of
            // the tick: 10 ms with a tick of 2 ms fires about every 12 ms.
            pa_context_rttime_restart(self->m_context->context(), event, pa_rtclock_now() + self->m_timerPeriodUsec);
            (void)api;
        },
        this);
}

void PulseStream::onWritable(size_t bytes)
{
    const size_t frameBytes = m_bytesPerFrame;
    // One request may take several rounds, as the server's buffer can be smaller than what is
    // wanted. A rest shorter than a frame is left.
    while (bytes >= frameBytes) {
        void* data = nullptr;
        size_t length = bytes;
        // length goes in as the wish and comes back as the size granted, which may be smaller or
        // larger.
        if (pa_stream_begin_write(m_stream, &data, &length) < 0 || !data)
            return;
        // Only whole frames are written: 4098 bytes with 4-byte frames become 4096, and the
        // remaining 2 end the loop.
        length = std::min(length, bytes) / frameBytes * frameBytes;
        if (length == 0) {
            // Hands back the buffer that begin_write gave out, since nothing will be written to
            // it.
            pa_stream_cancel_write(m_stream);
            return;
        }
        const size_t frames = length / frameBytes;
        // The fill callback must write all the frames, as the buffer is not cleared for it.
        // Without one, zeros are sent, which are silence in both formats.
        if (m_fill)
            m_fill(data, frames);
        else
            std::memset(data, 0, length);
        if (pa_stream_write(m_stream, data, length, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        // Counted only once the write has succeeded, so the count matches what the server was
        // given.
        m_writtenFrames += frames;
        bytes -= length;
    }
}

void PulseStream::onReadable()
{
    const size_t frameBytes = m_bytesPerFrame;
    for (;;) {
        const void* data = nullptr;
        size_t length = 0;
        // Zero length means the buffer is drained, and there is nothing to drop.
        if (pa_stream_peek(m_stream, &data, &length) < 0 || length == 0)
            return;
        // A gap in the recording has a length but null data and is passed on as it is, so the
        // callback must accept null.
        if (m_read)
            m_read(data, length / frameBytes);
        // Frees the fragment, so the callback may use the data only during its call. Without this
        // the next peek would return the same fragment again.
        pa_stream_drop(m_stream);
    }
}

} // namespace platform
