#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

// One connected display, a snapshot read from XRandR and the display's EDID. The id is the
// XRandR output id; the output name is what the display server calls it (QScreen::name() on
// xcb), which is how the display is matched to a QScreen. Equal by id only.
struct DisplayInfo {
    // One mode the output offers. X draws one pixel per point, so the pixel size is the size.
    struct Mode {
        std::uint32_t modeId = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t pixelWidth = 0;
        std::int64_t pixelHeight = 0;
        double refreshRate = 0;
        // Interlaced and double-scan modes are not offered for the desktop.
        bool isUsableForDesktopGUI = true;
        std::string debugDescription() const;
    };

    DisplayInfo() = default;
    DisplayInfo(std::uint32_t id, QString outputName, QString name)
        : id(id)
        , outputName(std::move(outputName))
        , name(std::move(name))
    {
    }

    std::uint32_t id = 0;
    QString outputName;
    // The monitor's own name from its EDID, else the output name.
    QString name;
    std::uint32_t vendorNumber = 0;
    std::optional<QString> vendorCode;
    std::optional<QString> vendorName;
    std::uint32_t model = 0;
    std::uint32_t serial = 0;
    std::uint32_t unit = 0;
    std::optional<QUuid> uuid;
    bool isBuiltin = false;
    bool isMain = false;
    bool isActive = false;
    bool isAsleep = false;
    bool isOnline = false;
    QRectF bounds;
    QSizeF screenSize; // millimetres
    double rotation = 0; // degrees
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<Mode> modes;

    bool operator==(const DisplayInfo& other) const { return id == other.id; }

    // Sets the vendor number and derives the code and the vendor's name from it.
    void setVendorNumber(std::uint32_t number);
    std::string debugDescription() const;
};

// The vendor operations: EDID manufacturer ids to their three letters and known names.
class DisplayInfoUtil {
public:
    // The low 16 bits as three 5-bit letters (1 = 'A'), the first from bits 14-10.
    static QString vendorCode(std::uint32_t vendorNumber);
    static const std::map<QString, QString>& vendorNames();
};

// The numbers in the shortest decimal form that reads back the same; whole numbers keep ".0".
std::string shortestDecimal(double value);

inline void to_json(nlohmann::json& json, const DisplayInfo& display)
{
    json = nlohmann::json { { "id", display.id }, { "outputName", display.outputName.toStdString() },
        { "name", display.name.toStdString() } };
}

} // namespace kalvo
