/*
 * Wraps a device that can be identified and named, and answers questions about it by asking the
 * device or the backend at each call, so answers may change over its life.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDeviceInfo.h"

#include "OrbiskCorvex/core/inputs/ZVKCaptureDeviceBackend.h"

std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo> ZVKBlendoraInputCaptureDeviceInfo::initWithDevice(
    std::shared_ptr<ZVKCaptureDevice> device)
{
    if (!device || device->uniqueID().empty() || device->localizedName().empty())
        return nullptr;
    // std::make_shared could not reach the private constructor.
    return std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>(new ZVKBlendoraInputCaptureDeviceInfo(std::move(device)));
}

bool ZVKBlendoraInputCaptureDeviceInfo::isDefaultCamera() const
{
    const auto camera = ZVKCaptureDeviceBackend::shared()->defaultDevice(ZVKCaptureMediaType::video);
    return camera && camera->uniqueID() == identifier();
}

platform::Size ZVKBlendoraInputCaptureDeviceInfo::currentResolution() const
{
    const auto format = m_device->activeFormat();
    return { double(format.width), double(format.height) };
}
