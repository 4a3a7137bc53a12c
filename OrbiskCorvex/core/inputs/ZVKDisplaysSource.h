#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class X11CaptureConnection;
}

struct ZVK_EXPORT ZVKDisplayInfo {
    std::uint32_t displayID = 0;
    platform::Rect bounds; // screen pixels, origin top left
    bool isMain = false;
};

// Where the desktop input learns which displays exist and where they lie. The default reads the
// X server's monitors (RandR); tests and hosts may give their own.
class ZVK_EXPORT ZVKDisplaysSource {
public:
    virtual ~ZVKDisplaysSource() = default;
    virtual std::vector<ZVKDisplayInfo> displays() = 0;
    // True once the layout changed since the last call (the default source watches RandR).
    virtual bool displaysChanged() { return false; }

    std::optional<ZVKDisplayInfo> displayWithID(std::uint32_t displayID);
    std::uint32_t mainDisplayID();

    // The X server's monitors; null without a display.
    static std::shared_ptr<ZVKDisplaysSource> x11();
};
