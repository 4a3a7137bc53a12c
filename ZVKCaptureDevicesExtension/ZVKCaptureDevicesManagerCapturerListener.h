#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDeviceInfo.h"
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManagerSettings.h"
#include "platform/core/PixelBuffer.h"

#include <memory>

// What listens to a camera through the capture devices manager. Called on the camera's thread;
// the frame and the mask (null without one) are lent for the call: a listener keeps a reference
// to what it keeps.
class ZVK_EXPORT ZVKCaptureDevicesManagerCapturerListener {
public:
    virtual ~ZVKCaptureDevicesManagerCapturerListener() = default;
    virtual void videoFrameAvailable(platform::PixelBuffer* frame, platform::PixelBuffer* mask,
        const std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>& device)
        = 0;
    // The mask this listener wants; null is no mask.
    virtual std::shared_ptr<ZVKCaptureDevicesManagerSettings> segmentationSettings() const = 0;
};
