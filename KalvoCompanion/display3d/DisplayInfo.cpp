/*
 * Turns what is known about a display into readable text. setVendorNumber derives the vendor's
 * code and name from its number, and the two debugDescription methods print the stored fields,
 * with absent optional values left blank.
 */
#include "DisplayInfo.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kalvo {

namespace {

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

} // namespace

// Gives the shortest text that reads back as the same double, and marks whole numbers as decimals:
// 1920 becomes "1920.0", while 0.5 stays as it is. Text with an exponent, infinity and NaN get no
// suffix.
std::string shortestDecimal(double value)
{
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (std::isfinite(value) && out.find_first_of(".eE") == std::string::npos)
        out += ".0";
    return out;
}

// The low 16 bits pack three letters of five bits each, with 1 standing for A. 0x0610 splits into
// 1, 16 and 16, and adding 0x40 to each gives "APP". Higher bits are ignored.
QString DisplayInfoUtil::vendorCode(std::uint32_t vendorNumber)
{
    const std::uint32_t packed = vendorNumber & 0xFFFF;
    QString code;
    for (int shift : { 10, 5, 0 })
        code += QChar(char(0x40 + ((packed >> shift) & 0x1F)));
    return code;
}

const std::map<QString, QString>& DisplayInfoUtil::vendorNames()
{
    static const std::map<QString, QString> names {
        { "APP", "Apple Inc." },
        { "DEL", "Dell Inc." },
        { "SAM", "Samsung Electronics" },
        { "LGD", "LG Display" },
        { "ACR", "Acer" },
        { "HWP", "Hewlett-Packard" },
        { "SNY", "Sony" },
        { "AUS", "ASUSTeK Computer Inc." },
        { "BEN", "BenQ" },
        { "FAY", "FAY" },
    };
    return names;
}

// Sets number, code and name together; assigning vendorNumber alone would leave the other two
// stale. A code without an entry gets the name "Unknown".
void DisplayInfo::setVendorNumber(std::uint32_t number)
{
    vendorNumber = number;
    vendorCode = DisplayInfoUtil::vendorCode(number);
    const auto& names = DisplayInfoUtil::vendorNames();
    const auto found = names.find(*vendorCode);
    vendorName = found != names.end() ? found->second : QStringLiteral("Unknown");
}

std::string DisplayInfo::Mode::debugDescription() const
{
    char text[96];
    std::snprintf(text, sizeof text, "%lldx%lld@%.2fHz (%lldx%lld pixels%s)", static_cast<long long>(width),
        static_cast<long long>(height), refreshRate, static_cast<long long>(pixelWidth),
        static_cast<long long>(pixelHeight), isUsableForDesktopGUI ? "" : ", not for the desktop");
    return text;
}

std::string DisplayInfo::debugDescription() const
{
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    std::string out = "DisplayInfo {\n  VendorNumber: " + std::to_string(vendorNumber) + " (hex: " + hex(vendorNumber)
        + ")\n  VendorCode:   " + (vendorCode ? vendorCode->toStdString() : "")
        + "\n  VendorName:   " + (vendorName ? vendorName->toStdString() : "");
    out += "\n  Model:    " + std::to_string(model) + " (hex: " + hex(model)
        + ")\n  Serial:   " + std::to_string(serial) + "\n  Unit:     " + std::to_string(unit)
        + "\n  UUID:     " + (uuid ? uuid->toString(QUuid::WithoutBraces).toUpper().toStdString() : "");
    out += std::string("\n  Built-in: ") + flag(isBuiltin) + "\n  Main:     " + flag(isMain)
        + "\n  Active:   " + flag(isActive) + "\n  Asleep:   " + flag(isAsleep) + "\n  Online:   " + flag(isOnline);
    out += "\n  Bounds:   (" + shortestDecimal(bounds.x()) + ", " + shortestDecimal(bounds.y()) + ", "
        + shortestDecimal(bounds.width()) + ", " + shortestDecimal(bounds.height())
        + ")\n  Rotation: " + shortestDecimal(rotation) + "\n}";
    return out;
}

} // namespace kalvo
