#pragma once

#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <functional>
#include <vector>

namespace kalvo {

template <class T> class SettingsProperty;

// Depth rendering is wanted when the companion is shown on the 3D display, the 3D view setting
// is on and the first connected accessory is of generation v1.
bool isDepthRenderingWanted(bool isVeyraModeActive, bool isViewMode3DEnabled, const std::vector<VeyraDevice>& devices);

// Follows what decides a video view's rendering mode and the depth effect level, for the
// controller of that view. Main thread; every source delivers its current value at once, so the
// first decision follows construction.
class DepthRenderingFollower {
public:
    struct Sources {
        platform::Published<bool>* isVeyraModeActive = nullptr;
        SettingsProperty<bool>* isViewMode3DEnabled = nullptr;
        platform::Published<std::vector<VeyraDevice>>* veyraDevices = nullptr;
        SettingsProperty<double>* depthEffectLevel = nullptr;
    };

    // `decide` gets the wish (true: depth) on every change of a source; `levelChanged` each
    // depth effect level.
    DepthRenderingFollower(
        Sources sources, std::function<void(bool depth)> decide, std::function<void(double level)> levelChanged = {});

private:
    void update();

    Sources m_sources;
    std::function<void(bool)> m_decide;
    std::vector<platform::Subscription> m_subscriptions;
};

} // namespace kalvo
