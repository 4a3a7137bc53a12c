/*
 * Makes colours that hold the same sRGB value twice: as a platform colour in held and as four
 * floats in storage. The factories end in colorWithCGColor, whose setup matches the input to sRGB
 * and falls back to the clear colour when that fails, so held is set on each colour they return.
 * Equality, hex text and the QColor are worked out from held, while the distance test and the
 * accessors read storage.
 */
#include "ZVKColor.h"

#include "_ZVKYUVColor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

ZVKColor::ZVKColor(Private) { }

std::shared_ptr<ZVKColor> ZVKColor::colorWithR(float r, float g, float b, float a)
{
    // One bad component drops the whole colour instead of being clamped: red 1.01 gives clear, not
    // full red. clearColor() comes back here with four zeros, which pass, so the fallback cannot
    // loop.
    for (float v : { r, g, b, a }) {
        // NaN fails both comparisons, so it is caught by the negated form.
        if (!(v >= 0.0f && v <= 1.0f))
            return clearColor();
    }
    return colorWithCGColor(ZVKCGColor::create(cgColorSpace(), { r, g, b, a }));
}

std::shared_ptr<ZVKColor> ZVKColor::colorWithCGColor(const ZVKCGColorRef& cgColor)
{
    auto color = std::make_shared<ZVKColor>(Private {});
    color->initWitCGColor(cgColor);
    return color;
}

std::shared_ptr<ZVKColor> ZVKColor::colorWithSystemColor(const QColor& color)
{
    // An invalid QColor takes the null path in _setupCGColor and becomes the clear colour.
    if (!color.isValid())
        return colorWithCGColor(nullptr);
    const QColor rgb = color.toRgb();
    return colorWithCGColor(
        ZVKCGColor::create(cgColorSpace(), { rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF() }));
}

std::shared_ptr<ZVKColor> ZVKColor::colorWithHexString(std::string_view text)
{
    double r, g, b, a;
    if (!_hexStringToRGBA(text, &r, &g, &b, &a))
        return nullptr;
    return colorWithR(float(r), float(g), float(b), float(a));
}

std::shared_ptr<ZVKColor> ZVKColor::clearColor()
{
    return colorWithR(0, 0, 0, 0);
}
std::shared_ptr<ZVKColor> ZVKColor::redColor()
{
    return colorWithR(1, 0, 0, 1);
}
std::shared_ptr<ZVKColor> ZVKColor::greenColor()
{
    return colorWithR(0, 1, 0, 1);
}
std::shared_ptr<ZVKColor> ZVKColor::blueColor()
{
    return colorWithR(0, 0, 1, 1);
}
std::shared_ptr<ZVKColor> ZVKColor::whiteColor()
{
    return colorWithR(1, 1, 1, 1);
}
std::shared_ptr<ZVKColor> ZVKColor::blackColor()
{
    return colorWithR(0, 0, 0, 1);
}

ZVKColorSpaceModel ZVKColor::cgColorSpace()
{
    return ZVKColorSpaceModel::sRGB;
}

void ZVKColor::initWitCGColor(const ZVKCGColorRef& cgColor)
{
    _setupCGColor(cgColor);
}

void ZVKColor::_setupCGColor(const ZVKCGColorRef& cgColor)
{
    // A null input and a failed match share one fallback. The four zeros passed to the second call
    // are already valid sRGB, so it ends there with held and storage both set.
    ZVKCGColorRef copy = cgColor ? cgColor->copyMatchedToSRGB() : nullptr;
    if (copy && copy->numberOfComponents() == 4) {
        held = copy;
        const auto& c = copy->components;
        _updateStorageWithR(float(c[0]), float(c[1]), float(c[2]), float(c[3]));
        return;
    }
    _setupCGColor(ZVKCGColor::create(cgColorSpace(), { 0, 0, 0, 0 }));
}

void ZVKColor::_updateStorageWithR(float r, float g, float b, float a)
{
    storage[0] = r;
    storage[1] = g;
    storage[2] = b;
    storage[3] = a;
}

QColor ZVKColor::systemColor() const
{
    // Made once under a once-flag, so a colour shared between threads may be asked from any of them.
    std::call_once(systemColorOnce, [this] {
        const auto& c = held->components;
        system = QColor::fromRgbF(float(c[0]), float(c[1]), float(c[2]), float(c[3]));
    });
    return system;
}

bool ZVKColor::isEqualToColor(const ZVKColor* other) const
{
    // An exact comparison with no tolerance, made after matching to sRGB: a grey of 0.5 equals an
    // sRGB colour of 0.5, 0.5, 0.5 with the same alpha. A null other is unequal.
    return other && held && other->held && *held == *other->held;
}

std::string ZVKColor::hexString() const
{
    return hexStringWithAlpha(true);
}

std::string ZVKColor::hexStringWithAlpha(bool withAlpha) const
{
    // The platform colour is made from the held colour, so that is what is formatted.
    auto text = hexStringWithCGColor(held.get(), withAlpha ? std::optional<double>(a()) : std::nullopt);
    return text.value_or(std::string());
}

std::optional<std::string> ZVKColor::hexStringWithCGColor(const ZVKCGColor* color, std::optional<double> alpha)
{
    if (!color)
        return std::nullopt;
    // Truncates instead of rounding: 0.5 * 255 = 127.5 becomes 127, written 7f. Negative values
    // and NaN fail the test and become 0.
    auto byte = [](double v) -> unsigned {
        const double scaled = std::trunc(v * 255.0);
        return scaled > 0 ? unsigned(scaled) : 0u;
    };
    const auto& c = color->components;
    char buffer[64];
    if (c.size() == 4)
        std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", byte(c[0]), byte(c[1]), byte(c[2]));
    else if (c.size() == 2)
        std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", byte(c[0]), byte(c[0]), byte(c[0]));
    else
        return std::nullopt;
    std::string text = buffer;
    // Only the alpha argument is written; the alpha inside the colour's own components is ignored.
    if (alpha) {
        const float scaled = float(*alpha) * 255.0f;
        const long value = std::isfinite(scaled) && scaled > 0 ? long(scaled) : 0L;
        std::snprintf(buffer, sizeof buffer, "%02lx", value);
        text += buffer;
    }
    return text;
}

unsigned ZVKColor::_hexStringToInt(const std::string& text)
{
    unsigned value = 0;
    if (std::sscanf(text.c_str(), "%X", &value) != 1)
        return 0;
    return value;
}

bool ZVKColor::_hexStringToRGBA(std::string_view text, double* r, double* g, double* b, double* a)
{
    auto isSpace = [](unsigned char ch) { return std::isspace(ch) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
    // The text is upper-cased by now, so testing for "0X" also catches "0x". " #ff8000 " is
    // reduced to "FF8000".
    std::string_view digits = upper;
    if (digits.starts_with('#'))
        digits.remove_prefix(1);
    else if (digits.starts_with("0X"))
        digits.remove_prefix(2);
    if (digits.size() != 6 && digits.size() != 8)
        return false;
    // Each pair is one byte scaled to 0..1: in "FF8000" red is 255 / 255 = 1, green 128 / 255,
    // about 0.502, and blue 0. Six digits mean an opaque colour.
    auto pair = [&](std::size_t at) { return float(_hexStringToInt(std::string(digits.substr(at, 2)))) / 255.0f; };
    *r = pair(0);
    *g = pair(2);
    *b = pair(4);
    *a = digits.size() == 8 ? pair(6) : 1.0;
    return true;
}

double ZVKColor::_distanceToColor(const ZVKColor* other) const
{
    // Straight-line distance in RGB; alpha plays no part.
    const double dr = double(r()) - other->r(), dg = double(g()) - other->g(), db = double(b()) - other->b();
    return std::sqrt(dr * dr + dg * dg + db * db);
}

bool ZVKColor::isGreen() const
{
    const auto green = greenColor();
    // A wide net around pure green: (0.4, 0.6, 0.4) is about 0.69 away and counts, while mid grey
    // at 0.87 and black at 1 do not.
    return _distanceToColor(green.get()) <= 0.75;
}

std::shared_ptr<ZVKColor> ZVKColor::colorOptimalForBackgroundRemoval() const
{
    _ZVKYUVColor yuv(*this, 0);
    // Stretches the (U, V) vector to length 0.5 and keeps its direction: (0.06, 0.08) has length
    // 0.1, so both are multiplied by 5 to give (0.3, 0.4). At 0.05 or less the colour is nearly
    // grey, and scaling would blow up a direction that means little, so it stays as it is.
    const float m = float(std::sqrt(double(yuv.U) * yuv.U + double(yuv.V) * yuv.V));
    if (m > 0.05f) {
        yuv.U *= 0.5f / m;
        yuv.V *= 0.5f / m;
    }
    return yuv.zvkColor();
}

std::string ZVKColor::description() const
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
        "<ZVKColor: %p><r: %f(%i), g: %f(%i), b: %f(%i), a: %f(%i), hex: ", static_cast<const void*>(this), double(r()),
        int(r() * 255), double(g()), int(g() * 255), double(b()), int(b() * 255), double(a()), int(a() * 255));
    return buffer + hexStringWithAlpha(true) + ", cgColor: " + held->description() + ">";
}
