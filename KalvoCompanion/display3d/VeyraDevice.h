#pragma once

#include "KalvoCompanion/display3d/DisplayInfo.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kalvo {

// A connected 3D display accessory.
struct VeyraDevice {
    // Ordered: a stored acceptance covers devices up to its own version.
    enum class Version { unknown, v0, v1 };

    DisplayInfo display;
    Version version = Version::unknown;
    bool operator==(const VeyraDevice&) const = default;
};

inline const char* toString(VeyraDevice::Version version)
{
    switch (version) {
    case VeyraDevice::Version::unknown:
        return "unknown";
    case VeyraDevice::Version::v0:
        return "v0";
    case VeyraDevice::Version::v1:
        return "v1";
    }
    return "unknown";
}

inline void to_json(nlohmann::json& json, const VeyraDevice& device)
{
    json = nlohmann::json { { "display", device.display }, { "version", toString(device.version) } };
}

} // namespace kalvo
