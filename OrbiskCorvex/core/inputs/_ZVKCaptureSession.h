#pragma once

#include "OrbiskCorvex/core/inputs/ZVKCaptureDeviceBackend.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {
class CameraStream;
class PulseStream;
} // namespace platform

// A capture-device input's session: at most one camera and one microphone, open while it runs.
// Changes apply at once (a running camera is reopened). Stopped streams go to the backend, which
// lets their threads end on its queue, so nothing here waits for a capture thread. Used under the
// input's camera monitor only.
class _ZVKCaptureSession {
public:
    using VideoHandler = std::function<void(platform::PixelBufferRef frame, const std::string& cameraID)>;
    using AudioHandler = std::function<void(const float* frames, std::size_t count,
        const AudioStreamBasicDescription& format, const std::string& microphoneID)>;

    _ZVKCaptureSession(std::shared_ptr<ZVKCaptureDeviceBackend> backend, VideoHandler video, AudioHandler audio);
    ~_ZVKCaptureSession();
    _ZVKCaptureSession(const _ZVKCaptureSession&) = delete;
    _ZVKCaptureSession& operator=(const _ZVKCaptureSession&) = delete;

    const ZVKCaptureDeviceBackend::DeviceRef& camera() const { return m_camera; }
    const ZVKCaptureDeviceBackend::DeviceRef& microphone() const { return m_microphone; }
    // While running, false when the new device cannot be opened: the previous one stays.
    bool setCamera(ZVKCaptureDeviceBackend::DeviceRef camera);
    bool setMicrophone(ZVKCaptureDeviceBackend::DeviceRef microphone);

    bool isRunning() const { return m_running; }
    void startRunning();
    void stopRunning();
    // Opens the running camera again (in its active format): a stalled camera starts over.
    void reopenCamera();

private:
    bool openCamera();
    void closeCamera();
    bool openMicrophone();
    void closeMicrophone();

    std::shared_ptr<ZVKCaptureDeviceBackend> m_backend;
    VideoHandler m_videoHandler;
    AudioHandler m_audioHandler;
    ZVKCaptureDeviceBackend::DeviceRef m_camera;
    ZVKCaptureDeviceBackend::DeviceRef m_microphone;
    std::shared_ptr<platform::CameraStream> m_cameraStream;
    std::shared_ptr<platform::PulseStream> m_microphoneStream;
    bool m_running = false;
};
