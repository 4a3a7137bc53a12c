/*
 * Keeps at most one camera and one microphone stream open while the session runs. Setting a device
 * while stopped just stores it, and startRunning opens what is stored. A change while running
 * closes the old stream, opens the new one and goes back to the old device on failure. Closed
 * streams are handed to the backend.
 */
#include "OrbiskCorvex/core/inputs/_ZVKCaptureSession.h"

#include "platform/audio/PulseStream.h"
#include "platform/video/CameraStream.h"

_ZVKCaptureSession::_ZVKCaptureSession(
    std::shared_ptr<ZVKCaptureDeviceBackend> backend, VideoHandler video, AudioHandler audio)
    : m_backend(std::move(backend))
    , m_videoHandler(std::move(video))
    , m_audioHandler(std::move(audio))
{
}

_ZVKCaptureSession::~_ZVKCaptureSession()
{
    stopRunning();
}

bool _ZVKCaptureSession::setCamera(ZVKCaptureDeviceBackend::DeviceRef camera)
{
    if (camera == m_camera)
        return true;
    if (!m_running) {
        m_camera = std::move(camera);
        return true;
    }
    closeCamera();
    // A null camera just closes the old one and counts as success. When the new one fails, the
    // previous camera is put back and opened again; the result is still false, whether or not that
    // reopening works.
    auto previous = std::exchange(m_camera, std::move(camera));
    if (!m_camera || openCamera())
        return true;
    m_camera = std::move(previous);
    openCamera();
    return false;
}

bool _ZVKCaptureSession::setMicrophone(ZVKCaptureDeviceBackend::DeviceRef microphone)
{
    if (microphone == m_microphone)
        return true;
    if (!m_running) {
        m_microphone = std::move(microphone);
        return true;
    }
    closeMicrophone();
    auto previous = std::exchange(m_microphone, std::move(microphone));
    if (!m_microphone || openMicrophone())
        return true;
    m_microphone = std::move(previous);
    openMicrophone();
    return false;
}

void _ZVKCaptureSession::startRunning()
{
    if (m_running)
        return;
    m_running = true;
    // A device that cannot be opened delivers nothing; the session runs on.
    openCamera();
    openMicrophone();
}

void _ZVKCaptureSession::stopRunning()
{
    if (!m_running)
        return;
    // The devices stay stored, so the next startRunning opens the same pair.
    m_running = false;
    closeCamera();
    closeMicrophone();
}

void _ZVKCaptureSession::reopenCamera()
{
    // Asks for a stored camera, not an open stream, so a camera that failed to open earlier gets
    // another try.
    if (!m_running || !m_camera)
        return;
    closeCamera();
    openCamera();
}

bool _ZVKCaptureSession::openCamera()
{
    if (!m_camera)
        return false;
    // The callback takes copies of the id and the handler and does not use the session, so a
    // stream winding down after a change still reports its own camera's id.
    const std::string id = m_camera->uniqueID();
    auto stream = m_backend->openCameraStream(
        m_camera, [handler = m_videoHandler, id](platform::PixelBufferRef frame) { handler(std::move(frame), id); });
    if (!stream || !stream->start()) {
        m_backend->retire(std::move(stream));
        return false;
    }
    m_cameraStream = std::move(stream);
    return true;
}

void _ZVKCaptureSession::closeCamera()
{
    if (!m_cameraStream)
        return;
    m_cameraStream->stop();
    m_backend->retire(std::move(m_cameraStream));
}

bool _ZVKCaptureSession::openMicrophone()
{
    if (!m_microphone)
        return false;
    const std::string id = m_microphone->uniqueID();
    auto stream = m_backend->openMicrophoneStream(m_microphone,
        [handler = m_audioHandler, id](const float* frames, std::size_t count,
            const AudioStreamBasicDescription& format) { handler(frames, count, format, id); });
    if (!stream)
        return false;
    stream->setCorked(false);
    m_microphoneStream = std::move(stream);
    return true;
}

void _ZVKCaptureSession::closeMicrophone()
{
    if (!m_microphoneStream)
        return;
    // Nothing more is read; the stream itself goes on the backend's queue.
    m_microphoneStream->setCorked(true);
    m_backend->retire(std::move(m_microphoneStream));
}
