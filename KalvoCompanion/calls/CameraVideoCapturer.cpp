/*
 * Picks a capture format and runs a GStreamer pipeline that feeds camera frames to a
 * CameraTrackSource. start() builds the pipeline from a text description; its appsink then calls
 * back on a streaming thread, where deliver() wraps the sample and passes it to onCapturedFrame(),
 * which adapts it for the sinks. The source is read on that thread without a lock, so setSource()
 * belongs before start(). Stopping waits for the streaming threads, which lets the callback hold a
 * plain pointer to the capturer.
 */
#include "CameraVideoCapturer.h"

#include "KalvoCompanion/calls/LibWebRTC.h"
#include "platform/core/Logger.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace kalvo {

std::optional<CameraCaptureSettings> cameraCaptureSettings(
    const CaptureDevice& device, const std::vector<CameraFormat>& formats)
{
    if (!device.hasMediaType(CaptureMediaType::video) || formats.empty())
        return std::nullopt;
    auto chosen = std::find_if(formats.begin(), formats.end(), [](const CameraFormat& f) { return f.height == 720; });
    CameraFormat format;
    if (chosen != formats.end()) {
        format = *chosen;
    } else {
        auto sorted = formats;
        // The early return above guarantees at least one format, so back() is valid. Heights 1080,
        // 480, 1080 sort to 480, 1080, 1080, and the second 1080 of the input is taken.
        std::stable_sort(
            sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.height < b.height; });
        format = sorted.back();
    }
    if (format.frameRateRanges.empty())
        return std::nullopt;
    auto ranges = format.frameRateRanges;
    std::stable_sort(
        ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.maxFrameRate < b.maxFrameRate; });
    return CameraCaptureSettings { device, format, int(ranges.back().maxFrameRate) };
}

void CameraTrackSource::onCapturedFrame(const webrtc::VideoFrame& frame)
{
    int adaptedWidth = 0, adaptedHeight = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    const int64_t now = rtc::TimeMicros();
    // False means this frame is to be dropped, for instance to keep to a sink's frame rate.
    // Otherwise the call fills in the crop rectangle and the output size.
    if (!AdaptFrame(
            frame.width(), frame.height(), now, &adaptedWidth, &adaptedHeight, &cropWidth, &cropHeight, &cropX, &cropY))
        return;
    auto buffer = frame.video_frame_buffer();
    // Scaling copies, so it runs only when a sink asked for less.
    if (adaptedWidth != frame.width() || adaptedHeight != frame.height())
        buffer = buffer->CropAndScale(cropX, cropY, cropWidth, cropHeight, adaptedWidth, adaptedHeight);
    // The frame is rebuilt with the same time that AdaptFrame() was given; the incoming frame's
    // own timestamp is not carried over.
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_timestamp_us(now)
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
}

namespace {

// A GStreamer I420 sample seen as a libwebrtc buffer, without copying the planes.
class GstI420Buffer : public webrtc::I420BufferInterface {
public:
    // Returns null when caps or buffer are absent, the format is not I420, or mapping fails. On
    // success the object holds its own sample reference, so the planes stay readable after the
    // callback has released its one.
    static rtc::scoped_refptr<GstI420Buffer> wrap(GstSample* sample)
    {
        GstVideoInfo info;
        GstCaps* caps = gst_sample_get_caps(sample);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)
            || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420)
            return nullptr;
        auto wrapped = rtc::make_ref_counted<GstI420Buffer>();
        if (!gst_video_frame_map(&wrapped->m_frame, &info, buffer, GST_MAP_READ))
            return nullptr;
        // Set only after a successful map, so that destroying a half-built object does not unmap a
        // frame that was never mapped.
        wrapped->m_mapped = true;
        wrapped->m_sample = gst_sample_ref(sample);
        return wrapped;
    }
    ~GstI420Buffer() override
    {
        if (m_mapped)
            gst_video_frame_unmap(&m_frame);
        if (m_sample)
            gst_sample_unref(m_sample);
    }
    int width() const override { return GST_VIDEO_FRAME_WIDTH(&m_frame); }
    int height() const override { return GST_VIDEO_FRAME_HEIGHT(&m_frame); }
    const uint8_t* DataY() const override { return plane(0); }
    const uint8_t* DataU() const override { return plane(1); }
    const uint8_t* DataV() const override { return plane(2); }
    int StrideY() const override { return GST_VIDEO_FRAME_PLANE_STRIDE(&m_frame, 0); }
    int StrideU() const override { return GST_VIDEO_FRAME_PLANE_STRIDE(&m_frame, 1); }
    int StrideV() const override { return GST_VIDEO_FRAME_PLANE_STRIDE(&m_frame, 2); }

private:
    const uint8_t* plane(int index) const
    {
        return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&m_frame, index));
    }
    GstVideoFrame m_frame {};
    GstSample* m_sample = nullptr;
    bool m_mapped = false;
};

// A device path equal to this selects the generated picture, both in formats() and in
// sourceDescription().
constexpr const char* testPatternPath = "videotestsrc";

QString sourceDescription(const CaptureDevice& device)
{
    if (device.devicePath == QLatin1String(testPatternPath))
        return QStringLiteral("videotestsrc is-live=true pattern=smpte");
    QString path = device.devicePath;
    // The path goes between quotes in the pipeline text, where a quote of its own would end the
    // value early.
    path.remove(QLatin1Char('"'));
    return QStringLiteral("v4l2src device=\"%1\"").arg(path);
}

class GstCameraVideoCapturer : public CameraVideoCapturer {
public:
    // GStreamer must be initialised before any pipeline is parsed; repeating the call for a
    // further capturer has no effect.
    GstCameraVideoCapturer() { gst_init(nullptr, nullptr); }
    ~GstCameraVideoCapturer() override { stopPipeline(); }

    std::vector<CameraFormat> formats(const CaptureDevice& device) override
    {
        if (device.devicePath == QLatin1String(testPatternPath))
            return { CameraFormat { 1280, 720, { { 1, 30 } } } };
        return platform::probeV4l2CameraFormats(device.devicePath.toStdString());
    }

    void start(const CameraCaptureSettings& settings, std::function<void(std::exception_ptr)> done) override
    {
        // A restart replaces the running pipeline. Without this the old one would keep the device
        // open while m_pipeline was overwritten; it also means that a failed start leaves nothing
        // running.
        stopPipeline();
        const auto& f = settings.format;
        const QString size
            = QStringLiteral("width=%1,height=%2,framerate=%3/1").arg(f.width).arg(f.height).arg(settings.fps);
        // arg() applies to the literal alone and fills both %1 places, so a percent sign in the
        // device path is left as it is. For 720 lines at 30 frames both become
        // "width=1280,height=720,framerate=30/1". The camera may offer raw or JPEG video, and
        // decodebin handles either. The sink keeps at most two samples, drops the oldest when full
        // and does not wait for the clock.
        const QString description = sourceDescription(settings.device)
            + QStringLiteral(" ! video/x-raw,%1;image/jpeg,%1 ! decodebin ! videoconvert ! video/x-raw,format=I420 ! "
                             "appsink name=sink max-buffers=2 drop=true sync=false emit-signals=false")
                  .arg(size);
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
        // The parser can return a pipeline and an error together. That counts as failure too, so
        // both are released before done is told, on the calling thread.
        if (!pipeline || error) {
            const std::string message = error ? error->message : "no pipeline";
            if (error)
                g_error_free(error);
            if (pipeline)
                gst_object_unref(pipeline);
            if (done)
                done(std::make_exception_ptr(std::runtime_error("Camera pipeline: " + message)));
            return;
        }
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstAppSinkCallbacks callbacks {};
        // Runs on a GStreamer streaming thread. The pulled sample belongs to this callback and is
        // released after deliver(); a wrapped frame still in use keeps its own reference.
        callbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
            GstSample* sample = gst_app_sink_pull_sample(appsink);
            if (!sample)
                return GST_FLOW_OK;
            static_cast<GstCameraVideoCapturer*>(self)->deliver(sample);
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        // The lookup by name added a reference; the pipeline keeps the sink alive after this one
        // is given back.
        gst_object_unref(sink);
        // Only an outright failure is refused: a live source may answer that it changes state
        // asynchronously or has no preroll, and both count as started.
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            // An element has to be back in the NULL state before its last reference goes.
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            if (done)
                done(std::make_exception_ptr(std::runtime_error("Camera pipeline did not start.")));
            return;
        }
        m_pipeline = pipeline;
        m_running = true;
        if (done)
            done(nullptr);
    }

    void stop(std::function<void()> done) override
    {
        stopPipeline();
        if (done)
            done();
    }
    bool isRunning() const override { return m_running; }

private:
    void deliver(GstSample* sample)
    {
        auto buffer = GstI420Buffer::wrap(sample);
        if (!buffer || !m_source)
            return;
        m_source->onCapturedFrame(webrtc::VideoFrame::Builder()
                                      .set_video_frame_buffer(buffer)
                                      .set_timestamp_us(rtc::TimeMicros())
                                      .set_rotation(webrtc::kVideoRotation_0)
                                      .build());
    }
    // Can be called repeatedly: with no pipeline it merely clears the flag. start(), stop() and
    // the destructor all go through here.
    void stopPipeline()
    {
        m_running = false;
        if (!m_pipeline)
            return;
        // Returns once the streaming threads have ended: no callback runs afterwards.
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
    }

    GstElement* m_pipeline = nullptr;
    // Atomic, so isRunning() may be asked from a thread other than the one that starts and stops.
    std::atomic<bool> m_running { false };
};

} // namespace

std::unique_ptr<CameraVideoCapturer> makeGstCameraVideoCapturer()
{
    return std::make_unique<GstCameraVideoCapturer>();
}

} // namespace kalvo
