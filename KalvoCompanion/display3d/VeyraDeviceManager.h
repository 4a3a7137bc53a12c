#pragma once

#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "platform/core/Published.h"

#include <vector>

namespace kalvo {

// Finds 3D display accessories among the connected displays.
class VeyraDeviceManager {
public:
    class State {
    public:
        // Republished whenever the connected displays change.
        platform::Published<std::vector<VeyraDevice>> veyraDevices;
    };

    virtual ~VeyraDeviceManager() = default;
    virtual State& state() = 0;
};

} // namespace kalvo
