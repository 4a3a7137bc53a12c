#pragma once

#include "KalvoCompanion/application/StatusBarMenuServices.h"
#include "KalvoCompanion/capture/CaptureDevicesManager.h"

#include <functional>

namespace kalvo {

// The status-bar menu's cameras: the capture-device manager's list and selection. The manager
// is reached on first use, so nothing probes the devices before the menu first opens.
class CaptureDevicesAdapter final : public StatusMenuCaptureDevices {
public:
    explicit CaptureDevicesAdapter(std::function<CaptureDevicesManager&()> manager = &CaptureDevicesManager::shared);

    std::vector<VideoDevice> availableVideoDevices() const override;
    std::optional<VideoDevice> selectedVideoDevice() const override;
    void setSelectedVideoDevice(const VideoDevice& device) override;

private:
    std::function<CaptureDevicesManager&()> m_manager;
};

} // namespace kalvo
