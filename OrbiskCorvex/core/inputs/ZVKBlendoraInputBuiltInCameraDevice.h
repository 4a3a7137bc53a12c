/*
 * Pairs a null-checked, video-capable device with a type of its own: the factory tests the device
 * before the private constructor takes shared ownership, so a holder of the result need not test
 * again.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKCaptureDevice.h"

#include <memory>

// A camera as a capture session sees it.
class ZVK_EXPORT ZVKBlendoraInputBuiltInCameraDevice {
public:
    // Null without a camera.
    static std::shared_ptr<ZVKBlendoraInputBuiltInCameraDevice> initWithDevice(std::shared_ptr<ZVKCaptureDevice> device)
    {
        // The null test must come first, since the media type test dereferences the device.
        if (!device || !device->hasMediaType(ZVKCaptureMediaType::video))
            return nullptr;
        return std::shared_ptr<ZVKBlendoraInputBuiltInCameraDevice>(
            new ZVKBlendoraInputBuiltInCameraDevice(std::move(device)));
    }
    const std::shared_ptr<ZVKCaptureDevice>& device() const { return m_device; }

private:
    explicit ZVKBlendoraInputBuiltInCameraDevice(std::shared_ptr<ZVKCaptureDevice> device)
        : m_device(std::move(device))
    {
    }
    std::shared_ptr<ZVKCaptureDevice> m_device;
};
