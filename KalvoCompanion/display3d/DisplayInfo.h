#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>

namespace kalvo {

// One connected display. The id is the XRandR output id; the output name is what the display
// server calls it (QScreen::name() on xcb), which is how the display is matched to a QScreen.
struct DisplayInfo {
    std::uint32_t id = 0;
    QString outputName;
    QString name;
    bool operator==(const DisplayInfo&) const = default;
};

inline void to_json(nlohmann::json& json, const DisplayInfo& display)
{
    json = nlohmann::json { { "id", display.id }, { "outputName", display.outputName.toStdString() },
        { "name", display.name.toStdString() } };
}

} // namespace kalvo
