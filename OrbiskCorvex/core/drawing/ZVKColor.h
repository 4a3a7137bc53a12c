#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKCGColor.h"

#include <QColor>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// A colour of four sRGB components in [0, 1], immutable once made. Converts to and from
// #rrggbb[aa] text and the platform colour objects.
class ZVK_EXPORT ZVKColor : public std::enable_shared_from_this<ZVKColor> {
    struct Private { };

public:
    explicit ZVKColor(Private);

    // Any component below 0, above 1 or NaN gives the clear colour.
    static std::shared_ptr<ZVKColor> colorWithR(float r, float g, float b, float a);
    static std::shared_ptr<ZVKColor> colorWithCGColor(const ZVKCGColorRef& cgColor);
    static std::shared_ptr<ZVKColor> colorWithSystemColor(const QColor& color);
    // "#", "0x" or no prefix, then six or eight hex digits; null for anything else.
    static std::shared_ptr<ZVKColor> colorWithHexString(std::string_view text);
    static std::shared_ptr<ZVKColor> redColor();
    static std::shared_ptr<ZVKColor> greenColor();
    static std::shared_ptr<ZVKColor> blueColor();
    static std::shared_ptr<ZVKColor> whiteColor();
    static std::shared_ptr<ZVKColor> blackColor();
    static std::shared_ptr<ZVKColor> clearColor();
    static ZVKColorSpaceModel cgColorSpace();
    // "#rrggbb" (grey as three equal pairs) plus "aa" when alpha is given; null for other colour shapes.
    static std::optional<std::string> hexStringWithCGColor(const ZVKCGColor* color, std::optional<double> alpha);

    float r() const { return storage[0]; }
    float g() const { return storage[1]; }
    float b() const { return storage[2]; }
    float a() const { return storage[3]; }
    const float* rgba() const { return storage; }
    const ZVKCGColorRef& cgColor() const { return held; }
    QColor systemColor() const;

    bool isEqualToColor(const ZVKColor* other) const;
    std::string hexString() const;
    std::string hexStringWithAlpha(bool withAlpha) const;
    std::shared_ptr<ZVKColor> colorOptimalForBackgroundRemoval() const;
    bool isGreen() const;
    std::string description() const;

private:
    void initWitCGColor(const ZVKCGColorRef& cgColor);
    void _setupCGColor(const ZVKCGColorRef& cgColor);
    void _updateStorageWithR(float r, float g, float b, float a);
    double _distanceToColor(const ZVKColor* other) const;
    static unsigned _hexStringToInt(const std::string& text);
    static bool _hexStringToRGBA(std::string_view text, double* r, double* g, double* b, double* a);

    float storage[4] = { 0, 0, 0, 0 };
    ZVKCGColorRef held;
    mutable std::once_flag systemColorOnce;
    mutable QColor system;
};
