#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKCaptureDevice.h"
#include "platform/core/geometry/Geometry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// One capture device and its role in a capture-device input: 0 not in use, 1 selected (nothing
// has arrived from it yet), 2 delivering. Devices are told apart by identifier: two infos of one
// device (one from before a list refresh) describe the same camera.
class ZVK_EXPORT ZVKBlendoraInputCaptureDeviceInfo {
public:
    // Null without a device, an identifier or a name.
    static std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo> initWithDevice(std::shared_ptr<ZVKCaptureDevice> device);

    const std::shared_ptr<ZVKCaptureDevice>& device() const { return m_device; }
    std::uint64_t state() const { return m_state.load(); }
    void setState(std::uint64_t state) { m_state.store(state); }
    const std::string& identifier() const { return m_device->uniqueID(); }
    const std::string& name() const { return m_device->localizedName(); }
    bool isBackCamera() const { return m_device->position() == ZVKCaptureDevicePosition::back; }
    bool isFrontCamera() const { return m_device->position() == ZVKCaptureDevicePosition::front; }
    // The device is the backend's default camera.
    bool isDefaultCamera() const;
    // Width and height of the device's active format.
    platform::Size currentResolution() const;

private:
    explicit ZVKBlendoraInputCaptureDeviceInfo(std::shared_ptr<ZVKCaptureDevice> device)
        : m_device(std::move(device))
    {
    }
    std::shared_ptr<ZVKCaptureDevice> m_device;
    std::atomic<std::uint64_t> m_state { 0 };
};
