#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

#include <memory>

class ZVKOutputsManager;

// What the outputs manager needs of the component whose frames it fans out (the renderable views
// composer, or the media mixer directly): it registers, reads the frame size and starts and stops
// composing. The source calls the manager's videoFrameAvailable, previewVideoFrameAvailable and
// audioBufferAvailable for everything it produces.
class ZVK_EXPORT ZVKOutputsManagerFrameSource {
public:
    virtual ~ZVKOutputsManagerFrameSource() = default;
    virtual void addListener(std::weak_ptr<ZVKOutputsManager> listener) = 0;
    virtual void removeListener(const ZVKOutputsManager* listener) = 0;
    virtual platform::Size outputVideoSize() const = 0;
    // May wait on the video queue: never called under the manager's lock.
    virtual void setRunning(bool running) = 0;
};
