#pragma once

#include "CaptureDevice.h"
#include "platform/audio/PulseContext.h"
#include "platform/audio/SharedPulseContext.h"
#include "platform/video/CameraMonitor.h"

#include <QObject>

#include <memory>
#include <vector>

namespace kalvo {

// Cameras from GStreamer's device monitor ("Video/Source"), microphones from the sound server's
// sources. A camera's identifier is its /dev/v4l/by-id link when there is one, else its device
// path. Access is granted unless the device node cannot be opened.
class SystemCaptureDeviceSource final : public CaptureDeviceSource {
public:
    explicit SystemCaptureDeviceSource(std::shared_ptr<platform::PulseContext> pulse = platform::sharedPulseContext());
    ~SystemCaptureDeviceSource() override;

    std::vector<CaptureDevice> discover(CaptureDevice::DeviceType deviceType, CaptureMediaType mediaType) override;
    std::optional<CaptureDevice> defaultDevice(CaptureMediaType mediaType) override;
    AuthorizationStatus authorizationStatus(CaptureMediaType mediaType) override;
    bool requestAccess(CaptureMediaType mediaType) override;
    void setDeviceHandler(std::function<void(const CaptureDevice&, bool connected)> handler) override;

    // The record of a camera: built in when it says so or sits on no USB bus.
    static CaptureDevice cameraRecord(const platform::CameraInfo& camera);

private:
    std::vector<CaptureDevice> cameras() const;
    std::vector<CaptureDevice> microphones() const;
    void microphonesChanged();

    std::shared_ptr<platform::PulseContext> m_pulse;
    QObject m_mainContext;
    std::function<void(const CaptureDevice&, bool)> m_handler;
    std::vector<CaptureDevice> m_knownMicrophones;
    // Destroyed first, so that no GStreamer or sound-server notice arrives after the rest.
    platform::CameraMonitor m_cameras;
    platform::PulseContext::EventToken m_pulseEvents;
};

} // namespace kalvo
