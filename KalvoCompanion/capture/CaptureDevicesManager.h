#pragma once

#include "CaptureDevice.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/core/UserDefaults.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// Which camera and which microphone the application captures from: chosen at creation,
// remembered across launches ("videoDeviceID", "audioDeviceID"), followed as devices are plugged
// in and out. Main thread.
class CaptureDevicesManager {
public:
    using MediaType = CaptureMediaType;

    static CaptureDevicesManager& shared();
    CaptureDevicesManager(std::shared_ptr<CaptureDeviceSource> source, platform::UserDefaults& defaults);

    platform::Published<std::optional<CaptureDevice>> selectedVideoDevice;
    platform::Published<std::optional<CaptureDevice>> selectedAudioDevice;
    // An assignment from outside: observers learn the value, then it is saved.
    void setSelectedVideoDevice(std::optional<CaptureDevice> device);
    void setSelectedAudioDevice(std::optional<CaptureDevice> device);

    std::vector<CaptureDevice> availableVideoDevices() const;
    std::vector<CaptureDevice> availableAudioDevices() const;
    // Whether capture of `type` is allowed, asking the user when undecided. Prints one line.
    QCoro::Task<bool> requestAccess(MediaType type);

    void deviceConnected(const CaptureDevice& device);
    void deviceDisconnected(const CaptureDevice& device);

    static QString rawValue(MediaType type) { return type == MediaType::video ? "vide" : "soun"; }

private:
    std::vector<CaptureDevice> discoverDevices(CaptureDevice::DeviceType deviceType, MediaType mediaType) const;
    std::vector<CaptureDevice> availableDevices(CaptureDevice::DeviceType deviceType, MediaType mediaType) const;
    std::optional<CaptureDevice> storedDevice(MediaType mediaType) const;
    std::optional<CaptureDevice> builtInMicrophone() const;
    std::optional<CaptureDevice> builtInCamera() const;
    void updateSelectedAudioDevice();
    void updateSelectedVideoDevice();
    void didSet(MediaType mediaType);
    void saveSelectedDevices();

    std::shared_ptr<CaptureDeviceSource> m_source;
    platform::UserDefaults& m_defaults;
    platform::Logger logger { "CaptureDevicesManager" };
};

} // namespace kalvo
