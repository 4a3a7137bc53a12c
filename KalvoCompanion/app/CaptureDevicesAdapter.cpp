#include "CaptureDevicesAdapter.h"

namespace kalvo {

CaptureDevicesAdapter::CaptureDevicesAdapter(std::function<CaptureDevicesManager&()> manager)
    : m_manager(std::move(manager))
{
}

std::vector<StatusMenuCaptureDevices::VideoDevice> CaptureDevicesAdapter::availableVideoDevices() const
{
    std::vector<VideoDevice> devices;
    for (const auto& device : m_manager().availableVideoDevices())
        devices.push_back({ device.uniqueID, device.localizedName });
    return devices;
}

std::optional<StatusMenuCaptureDevices::VideoDevice> CaptureDevicesAdapter::selectedVideoDevice() const
{
    const auto selected = m_manager().selectedVideoDevice.value();
    if (!selected)
        return std::nullopt;
    return VideoDevice { selected->uniqueID, selected->localizedName };
}

void CaptureDevicesAdapter::setSelectedVideoDevice(const VideoDevice& device)
{
    // The menu item stands for a camera that was connected when the menu opened; one that has
    // gone since is not selected.
    auto& manager = m_manager();
    for (const auto& camera : manager.availableVideoDevices())
        if (camera.uniqueID == device.uniqueID) {
            manager.setSelectedVideoDevice(camera);
            return;
        }
}

} // namespace kalvo
