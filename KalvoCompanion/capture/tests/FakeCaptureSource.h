/*
 * Stands in for the capture hardware: two builders describe devices, and a source answers from
 * lists, defaults and permission values that a test sets directly. plug and unplug change the
 * lists first and then call the stored handler, so code that asks again from inside the handler
 * already sees the new state. setDeviceHandler has to come before either of them, because calling
 * an empty std::function throws.
 */
#pragma once

#include "KalvoCompanion/capture/CaptureDevice.h"

#include <algorithm>

namespace kalvo::testing {

inline CaptureDevice camera(const QString& id, bool builtIn, bool suspended = false)
{
    CaptureDevice device;
    device.uniqueID = id;
    device.localizedName = id + " camera";
    device.deviceType
        = builtIn ? CaptureDevice::DeviceType::builtInWideAngleCamera : CaptureDevice::DeviceType::external;
    device.hasVideo = true;
    device.isSuspended = suspended;
    return device;
}

inline CaptureDevice microphone(const QString& id, bool builtIn)
{
    CaptureDevice device;
    device.uniqueID = id;
    device.localizedName = id + " microphone";
    // An external microphone has the same type as an external camera; hasVideo and hasAudio tell
    // them apart.
    device.deviceType = builtIn ? CaptureDevice::DeviceType::microphone : CaptureDevice::DeviceType::external;
    device.isBuiltIn = builtIn;
    device.hasAudio = true;
    return device;
}

class FakeCaptureSource final : public CaptureDeviceSource {
public:
    std::vector<CaptureDevice> cameras;
    std::vector<CaptureDevice> microphones;
    std::optional<CaptureDevice> defaultCamera;
    std::optional<CaptureDevice> defaultMicrophone;
    AuthorizationStatus status = AuthorizationStatus::authorized;
    bool answer = true;
    std::function<void(const CaptureDevice&, bool)> handler;

    std::vector<CaptureDevice> discover(CaptureDevice::DeviceType, CaptureMediaType type) override
    {
        // The requested device type is ignored: a test gets back the whole list for the medium.
        return type == CaptureMediaType::video ? cameras : microphones;
    }
    std::optional<CaptureDevice> defaultDevice(CaptureMediaType type) override
    {
        return type == CaptureMediaType::video ? defaultCamera : defaultMicrophone;
    }
    AuthorizationStatus authorizationStatus(CaptureMediaType) override { return status; }
    bool requestAccess(CaptureMediaType) override { return answer; }
    void setDeviceHandler(std::function<void(const CaptureDevice&, bool)> callback) override
    {
        handler = std::move(callback);
    }
    void plug(const CaptureDevice& device)
    {
        (device.hasVideo ? cameras : microphones).push_back(device);
        handler(device, true);
    }
    void unplug(const CaptureDevice& device)
    {
        auto& list = device.hasVideo ? cameras : microphones;
        std::erase(list, device);
        // Cleared before the handler runs, so a handler asking for the default camera isn't given
        // the one just removed.
        if (defaultCamera == device)
            defaultCamera.reset();
        handler(device, false);
    }
};

} // namespace kalvo::testing
