#pragma once

#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/capture/CaptureDevice.h"
#include "platform/video/CameraCaps.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// One capture format of a camera.
using CameraFormat = platform::CameraFormat;

// The camera, format and frame rate a call captures with.
struct CameraCaptureSettings {
    CaptureDevice device;
    CameraFormat format;
    int fps = 0;
};

// The first format 720 lines tall, else the tallest (the last of equals); the highest maximum
// frame rate of that format, truncated (29.97 gives 29). None for a device without video, or
// without formats, or whose chosen format has no frame-rate range.
std::optional<CameraCaptureSettings> cameraCaptureSettings(
    const CaptureDevice& device, const std::vector<CameraFormat>& formats);

// The local camera track's source: frames from a capturer thread, adapted to what the sinks
// (encoder, preview) want.
class CameraTrackSource : public rtc::AdaptedVideoTrackSource {
public:
    void onCapturedFrame(const webrtc::VideoFrame& frame);

    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return false; }
    absl::optional<bool> needs_denoising() const override { return false; }
};

// Captures a camera into a CameraTrackSource. Completions may run on any thread.
class CameraVideoCapturer {
public:
    virtual ~CameraVideoCapturer() = default;
    void setSource(rtc::scoped_refptr<CameraTrackSource> source) { m_source = std::move(source); }
    // The formats the device offers; empty when it cannot be opened.
    virtual std::vector<CameraFormat> formats(const CaptureDevice& device) = 0;
    virtual void start(const CameraCaptureSettings& settings, std::function<void(std::exception_ptr)> done) = 0;
    virtual void stop(std::function<void()> done) = 0;
    // The capture session is running.
    virtual bool isRunning() const = 0;

protected:
    rtc::scoped_refptr<CameraTrackSource> m_source;
};

// GStreamer: the device's source element (v4l2src for a /dev/video path; "videotestsrc" for the
// test pattern) ! capsfilter ! videoconvert ! I420 ! appsink; samples are wrapped without copying.
std::unique_ptr<CameraVideoCapturer> makeGstCameraVideoCapturer();

} // namespace kalvo
