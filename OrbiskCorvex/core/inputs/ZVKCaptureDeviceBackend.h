#pragma once

#include "Blendora/BDTypes.h"
#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKCaptureDevice.h"
#include "platform/core/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class CameraStream;
class PulseStream;
class SerialQueue;
} // namespace platform

// The machine's cameras and microphones for the engine, one per process: cameras from GStreamer's
// device monitor (opened with v4l2src), microphones and the default one from the sound server, and
// cameras a host declares itself (tests plug `videotestsrc` cameras with a list of formats in and
// out). Notices of devices coming and going, and of the default microphone changing, are delivered
// on the backend's own queue; that queue also builds capture sessions and lets stopped capture
// threads end, so that no thread ever waits for a capture thread that may be waiting for it.
class ZVK_EXPORT ZVKCaptureDeviceBackend {
public:
    struct Options {
        // The machine's V4L2 cameras; off, only declared cameras are listed.
        bool systemCameras = true;
    };
    using DeviceRef = std::shared_ptr<ZVKCaptureDevice>;
    // Keeps an observation alive. A handler may still be running on the backend's queue while its
    // token goes: handlers hold their owner weakly.
    using ObserverToken = std::shared_ptr<void>;
    using DeviceObserver = std::function<void(const DeviceRef& device, bool connected)>;
    // Runs on the camera's thread.
    using FrameHandler = std::function<void(platform::PixelBufferRef frame)>;
    // Runs on the sound server's thread: interleaved 32-bit float frames (null for a gap of silence).
    using MicrophoneHandler
        = std::function<void(const float* frames, std::size_t count, const AudioStreamBasicDescription& format)>;

    static std::shared_ptr<ZVKCaptureDeviceBackend> create(Options options);
    // The process's backend: the system one, made on first use, unless another was set before.
    static std::shared_ptr<ZVKCaptureDeviceBackend> shared();
    // False once the shared backend is in use.
    static bool setShared(std::shared_ptr<ZVKCaptureDeviceBackend> backend);
    ~ZVKCaptureDeviceBackend();
    ZVKCaptureDeviceBackend(const ZVKCaptureDeviceBackend&) = delete;
    ZVKCaptureDeviceBackend& operator=(const ZVKCaptureDeviceBackend&) = delete;

    // Connected devices of a kind, in the order they came.
    std::vector<DeviceRef> devices(ZVKCaptureMediaType type) const;
    DeviceRef deviceWithUniqueID(const std::string& uniqueID) const;
    // Cameras: the first one; microphones: the sound server's default source.
    DeviceRef defaultDevice(ZVKCaptureMediaType type) const;
    // 3 (authorised), or 2 (denied) when a camera's device node cannot be opened.
    std::int64_t authorizationStatus(ZVKCaptureMediaType type) const;

    // A camera the host declares, opened with its `source` element; connected at once (the notice
    // follows on the queue). Null when the identifier is taken.
    DeviceRef addCamera(ZVKCaptureDevice::Description description);
    void removeCamera(const std::string& uniqueID);
    // Closes or opens a camera's shutter, also on its running streams.
    void setCameraSuspended(const std::string& uniqueID, bool suspended);

    [[nodiscard]] ObserverToken addDeviceObserver(DeviceObserver observer);
    [[nodiscard]] ObserverToken addDefaultAudioInputObserver(std::function<void()> observer);

    // A camera's frames in its active format at its active rate (not started yet); null when it
    // cannot be opened. BGRA and UYVY formats arrive as they are, others converted to BGRA.
    std::shared_ptr<platform::CameraStream> openCameraStream(const DeviceRef& camera, FrameHandler handler);
    // A microphone's audio at its own rate and channels (corked: uncork it); null when the sound
    // server refuses.
    std::unique_ptr<platform::PulseStream> openMicrophoneStream(const DeviceRef& microphone, MicrophoneHandler handler);
    // Lets go of `object` on the backend's queue (stopped streams are joined there).
    void retire(std::shared_ptr<void> object);
    // Runs `work` on the backend's queue.
    void post(std::function<void()> work);

    // Diagnostics: how often a camera was opened, and how many of its streams are alive.
    std::uint64_t cameraStreamsOpenedCount(const std::string& uniqueID) const;
    std::size_t liveCameraStreamsCount(const std::string& uniqueID) const;

    struct Private;

private:
    ZVKCaptureDeviceBackend() = default;
    std::shared_ptr<Private> d;
};
