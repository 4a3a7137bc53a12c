/*
 * Builds a GStreamer pipeline from a text description and pulls its frames on a thread of its own,
 * handing each to the frame handler as a pixel buffer over the mapped memory. open() makes the
 * pipeline, start() plays it and launches the thread, stop() ends both without waiting, and join()
 * collects the thread. The stream and its thread share ownership of the pipeline and of the run
 * flag, so a thread that had to be detached still has what it uses.
 */
#include "CameraStream.h"

#include "platform/core/PixelFormat.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <pthread.h>

namespace platform {

// Owns the element references; its destructor runs on whichever of the stream and the frame thread
// lets go last.
struct CameraStream::Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
    GstElement* valve = nullptr;
    FrameHandler handler;
    std::atomic<bool> failed { false };

    ~Pipeline()
    {
        if (!pipeline)
            return;
        // The pipeline is halted first, then the sync handler is removed, since it points at this
        // struct; only then are the references dropped.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        if (sink)
            gst_object_unref(sink);
        if (valve)
            gst_object_unref(valve);
        gst_object_unref(pipeline);
    }
};

// One start-to-stop of the thread: a thread left running after a restart sees only its own flag.
struct CameraStream::Run {
    std::atomic<bool> running { true };
};

std::unique_ptr<CameraStream> CameraStream::open(const Request& request, FrameHandler handler)
{
    gst_init(nullptr, nullptr);
    const bool passedThrough
        = request.format.pixelFormat == PixelFormat::bgra32 || request.format.pixelFormat == PixelFormat::uyvy422;
    // A UYVY request can give "v4l2src device=/dev/video0 ! valve name=gate drop=false !
    // video/x-raw,format=UYVY,width=1280,height=720,framerate=30/1 ! appsink ...". The names
    // "gate" and "sink" are how the elements are found again below.
    std::string description = request.sourceDescription
        + " ! valve name=gate drop=" + (request.suspended ? "true" : "false") + " ! "
        + cameraCapsDescription(request.format, request.rateNumerator, request.rateDenominator);
    if (!passedThrough)
        description += " ! decodebin ! videoconvert ! video/x-raw,format=BGRA";
    description += " ! appsink name=sink max-buffers=1 drop=true sync=false emit-signals=false";

    GError* error = nullptr;
    GstElement* element = gst_parse_launch(description.c_str(), &error);
    // The parser can report an error and still return a partly built element, which is released
    // and counted as a failure too.
    if (error) {
        g_error_free(error);
        if (element)
            gst_object_unref(element);
        return nullptr;
    }
    if (!element)
        return nullptr;
    auto pipeline = std::make_shared<Pipeline>();
    pipeline->pipeline = element;
    // Each lookup returns a new reference, which ~Pipeline releases, also on the early return
    // below.
    pipeline->sink = gst_bin_get_by_name(GST_BIN(element), "sink");
    pipeline->valve = gst_bin_get_by_name(GST_BIN(element), "gate");
    pipeline->handler = std::move(handler);
    if (!pipeline->sink || !pipeline->valve)
        return nullptr;
    // Nobody reads the bus: errors are noted and every message dropped, so none piles up.
    GstBus* bus = gst_element_get_bus(element);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            // Runs on the thread that posts the message, hence the atomic flag that hasFailed()
            // reads.
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
                static_cast<Pipeline*>(data)->failed = true;
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        pipeline.get(), nullptr);
    gst_object_unref(bus);

    std::unique_ptr<CameraStream> stream(new CameraStream);
    stream->m_pipeline = std::move(pipeline);
    return stream;
}

CameraStream::~CameraStream()
{
    stop();
    join();
}

bool CameraStream::start()
{
    // Collects the thread of an earlier run, as assigning over a joinable std::thread ends the
    // program. A running stream must be stopped first, or this waits on a loop whose flag is still
    // set.
    join();
    if (gst_element_set_state(m_pipeline->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(m_pipeline->pipeline, GST_STATE_NULL);
        return false;
    }
    m_run = std::make_shared<Run>();
    // The thread holds what it uses, so that it may outlive the stream when it was told to stop
    // from inside its own frame handler. It starts once it is this stream's thread: a handler
    // stopping the stream at once asks whether it runs on it.
    std::promise<void> stored;
    m_thread = std::thread([pipeline = m_pipeline, run = m_run, ready = stored.get_future()] {
        ready.wait();
        pthread_setname_np(pthread_self(), "camera-frames");
        auto* sink = GST_APP_SINK(pipeline->sink);
        while (run->running.load()) {
            // The timeout bounds how long a silent camera can keep the loop from looking at its
            // flag.
            GstSample* sample = gst_app_sink_try_pull_sample(sink, 50 * GST_MSECOND);
            if (!sample) {
                // At the end of the stream the pull returns at once, so the pause keeps the loop
                // from spinning.
                if (run->running.load() && gst_app_sink_is_eos(sink))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            PixelBufferRef frame = wrapSample(sample);
            gst_sample_unref(sample);
            // The flag is read again, so a stop that came during the pull holds this frame back.
            if (frame && run->running.load() && pipeline->handler)
                pipeline->handler(std::move(frame));
        }
    });
    stored.set_value();
    return true;
}

void CameraStream::stop()
{
    // The flag is cleared before the pipeline goes down: that wakes a waiting pull, and the loop
    // must then find it cleared.
    if (m_run)
        m_run->running = false;
    if (m_pipeline)
        gst_element_set_state(m_pipeline->pipeline, GST_STATE_NULL);
}

void CameraStream::join()
{
    if (!m_thread.joinable())
        return;
    // A thread cannot join itself; detached, it finishes on its own copies of the pipeline and the
    // flag.
    if (isStreamThread())
        m_thread.detach();
    else
        m_thread.join();
}

void CameraStream::setSuspended(bool suspended)
{
    g_object_set(m_pipeline->valve, "drop", gboolean(suspended), nullptr);
}

bool CameraStream::hasFailed() const
{
    return m_pipeline->failed.load();
}

PixelBufferRef CameraStream::wrapSample(GstSample* sample)
{
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
    GstVideoInfo info;
    if (!buffer || !caps || !gst_video_info_from_caps(&info, caps))
        return nullptr;
    uint32_t format = 0;
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_BGRA:
        format = PixelFormat::bgra32;
        break;
    case GST_VIDEO_FORMAT_UYVY:
        format = PixelFormat::uyvy422;
        break;
    default:
        return nullptr;
    }
    // The mapped frame holds a reference to the buffer until it is unmapped.
    auto* frame = new GstVideoFrame;
    if (!gst_video_frame_map(frame, &info, buffer, GST_MAP_READ)) {
        delete frame;
        return nullptr;
    }
    // Both accepted formats are packed in plane 0, so one pointer and one stride describe the
    // picture. The stride comes from the mapped frame because rows may be padded.
    auto wrapped = PixelBuffer::wrap(GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame), format,
        static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0), [frame] {
            gst_video_frame_unmap(frame);
            delete frame;
        });
    if (!wrapped) {
        gst_video_frame_unmap(frame);
        delete frame;
    }
    return wrapped;
}

} // namespace platform
