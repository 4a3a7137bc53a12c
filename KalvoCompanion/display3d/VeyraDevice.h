#pragma once

#include "KalvoCompanion/display3d/DisplayInfo.h"

#include <QGuiApplication>
#include <QScreen>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace kalvo {

// A connected 3D display accessory. Equal (and hashed) by its display's id only.
struct VeyraDevice {
    // Ordered by raw value: a stored acceptance covers devices up to its own version.
    enum class Version : int { unknown = -1, v0 = 0, v1 = 1 };

    DisplayInfo display;
    Version version = Version::unknown;

    bool operator==(const VeyraDevice& other) const { return display.id == other.display.id; }

    // The generation read from the display's modes: a qualifying 800 square mode is v0, else a
    // 960 one is v1, else unknown.
    static Version versionOf(const DisplayInfo& display);
    std::string debugDescription() const;
};

inline int rawValue(VeyraDevice::Version version)
{
    return static_cast<int>(version);
}

inline const char* debugDescription(VeyraDevice::Version version)
{
    switch (version) {
    case VeyraDevice::Version::v0:
        return "V0 (800x800)";
    case VeyraDevice::Version::v1:
        return "V1 (960x960)";
    case VeyraDevice::Version::unknown:
        break;
    }
    return "UNKNOWN";
}

// Decoding accepts only the three raw values.
inline void from_json(const nlohmann::json& json, VeyraDevice::Version& version)
{
    if (!json.is_number_integer())
        throw nlohmann::json::type_error::create(302, "version is not an integer", &json);
    // Read as signed, an unsigned number past the signed range would wrap onto -1, 0 or 1.
    const bool unsignedBeyondSigned
        = json.is_number_unsigned() && json.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<long long>::max());
    const auto raw = json.get<long long>();
    if (unsignedBeyondSigned || raw < -1 || raw > 1)
        throw nlohmann::json::other_error::create(501, "data corrupted: unknown version " + json.dump(), &json);
    version = static_cast<VeyraDevice::Version>(raw);
}

// The name of the screen showing the display, "UNKNOWN" when no screen shows it now.
inline std::string veyraScreenName(const DisplayInfo& display)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return "UNKNOWN";
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == display.outputName)
            return (display.name.isEmpty() ? screen->name() : display.name).toStdString();
    }
    return "UNKNOWN";
}

inline std::string upperHex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// The device's encoding: version, displayName, vendor, model, serial, in this order.
inline void to_json(nlohmann::ordered_json& json, const VeyraDevice& device)
{
    json = nlohmann::ordered_json::object();
    json["version"] = rawValue(device.version);
    json["displayName"] = veyraScreenName(device.display);
    json["vendor"] = std::to_string(device.display.vendorNumber);
    json["model"] = upperHex(device.display.model);
    json["serial"] = upperHex(device.display.serial);
}

inline void to_json(nlohmann::json& json, const VeyraDevice& device)
{
    nlohmann::ordered_json ordered;
    to_json(ordered, device);
    json = nlohmann::json::parse(ordered.dump());
}

} // namespace kalvo

template <> struct std::hash<kalvo::VeyraDevice> {
    size_t operator()(const kalvo::VeyraDevice& device) const noexcept
    {
        return std::hash<uint32_t>()(device.display.id);
    }
};
