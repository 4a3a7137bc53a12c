#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace kalvo {

enum class CaptureMediaType { video, audio };

// A camera or microphone as the capture layer lists it. Two records are the same device when
// their unique identifiers are equal.
struct CaptureDevice {
    enum class DeviceType { builtInWideAngleCamera, microphone, external };

    QString uniqueID; // stable across launches
    QString localizedName;
    DeviceType deviceType = DeviceType::external;
    bool isConnected = true;
    bool isSuspended = false;
    bool hasVideo = false;
    bool hasAudio = false;
    // The microphone built into the machine.
    bool isBuiltIn = false;
    // Where the device opens (a /dev/video node, a sound server source name).
    QString devicePath;

    bool hasMediaType(CaptureMediaType type) const { return type == CaptureMediaType::video ? hasVideo : hasAudio; }
    bool isBuiltInMicrophone() const { return deviceType == DeviceType::microphone && isBuiltIn; }
    bool operator==(const CaptureDevice& other) const { return uniqueID == other.uniqueID; }
};

// The capture layer: discovery, defaults, access and plug/unplug notices.
class CaptureDeviceSource {
public:
    enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };
    virtual ~CaptureDeviceSource() = default;
    // Devices of `deviceType` or external, carrying `mediaType`, in the layer's order.
    virtual std::vector<CaptureDevice> discover(CaptureDevice::DeviceType deviceType, CaptureMediaType mediaType) = 0;
    virtual std::optional<CaptureDevice> defaultDevice(CaptureMediaType mediaType) = 0;
    virtual AuthorizationStatus authorizationStatus(CaptureMediaType mediaType) = 0;
    // Asks the user; the answer.
    virtual bool requestAccess(CaptureMediaType mediaType) = 0;
    // Called on the main thread with a device that was plugged in (true) or out (false).
    virtual void setDeviceHandler(std::function<void(const CaptureDevice&, bool connected)> handler) = 0;
};

} // namespace kalvo
