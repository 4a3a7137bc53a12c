#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDeviceInfo.h"

#include <memory>

class ZVKCaptureDevicesManager;

class ZVK_EXPORT ZVKCaptureDevicesManagerDelegate {
public:
    virtual ~ZVKCaptureDevicesManagerDelegate() = default;
    // A device went away; `deviceInfo` is the camera whose capturer was removed, or null when the
    // manager had none for it. On the backend's queue.
    virtual void captureDevicesManagerDidRemoveDeviceInfo(
        ZVKCaptureDevicesManager*, const std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>& /*deviceInfo*/)
    {
    }
};
