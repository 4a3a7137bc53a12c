#pragma once

#include "CameraCaps.h"
#include "platform/core/PixelBuffer.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _GstSample GstSample;

namespace platform {

// One camera's frames through GStreamer: `<source> ! valve ! <caps> [! decode and convert to BGRA]
// ! appsink max-buffers=1 drop=true`, pulled on a thread of the stream's own, so late frames are
// dropped by the sink instead of queued. BGRA and UYVY formats arrive as the camera gives them,
// others are converted to BGRA. Frames are the mapped GstBuffers, wrapped without a copy: the
// buffer goes back to GStreamer when the last reference to the frame goes.
class CameraStream {
public:
    // Runs on the stream's thread.
    using FrameHandler = std::function<void(PixelBufferRef frame)>;
    struct Request {
        // The source element and its properties: "v4l2src device=/dev/video0", "videotestsrc is-live=true".
        std::string sourceDescription;
        CameraFormat format;
        // Frames a second as a fraction; no rate is asked for when the numerator is 0.
        int rateNumerator = 0;
        int rateDenominator = 1;
        bool suspended = false;
    };

    // Null when GStreamer cannot make the pipeline.
    static std::unique_ptr<CameraStream> open(const Request& request, FrameHandler handler);
    // Stops and waits for the thread, unless this is the thread: then it ends on its own.
    ~CameraStream();
    CameraStream(const CameraStream&) = delete;
    CameraStream& operator=(const CameraStream&) = delete;

    // Plays and starts the thread; false when the pipeline refuses to play.
    bool start();
    // Stops the pipeline; the thread leaves after the frame in hand. Does not wait for it, so a
    // caller holding a lock the frame handler takes cannot deadlock.
    void stop();
    // Waits for a stopped stream's thread, unless the caller is that thread.
    void join();
    bool isStreamThread() const { return m_thread.get_id() == std::this_thread::get_id(); }
    // A suspended camera delivers nothing (a closed privacy shutter).
    void setSuspended(bool suspended);
    // GStreamer reported an error (the device went away, the format was refused).
    bool hasFailed() const;

    // A BGRA or UYVY sample as a pixel buffer over its mapped memory; null for other formats.
    static PixelBufferRef wrapSample(GstSample* sample);

private:
    struct Pipeline;
    struct Run;
    CameraStream() = default;

    std::shared_ptr<Pipeline> m_pipeline;
    std::shared_ptr<Run> m_run;
    std::thread m_thread;
};

} // namespace platform
