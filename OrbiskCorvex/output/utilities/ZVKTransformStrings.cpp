#include "ZVKTransformStrings.h"

#include "_ZVKDecimalText.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace {

// The leading number of a part, as strtof reads it; 0 when there is none, nothing when it is no
// finite float.
std::optional<float> leadingFloat(const std::string& part)
{
    const float number = _ZVKLeadingDecimal<float>(part).value_or(0.0f);
    return std::isfinite(number) ? std::optional(number) : std::nullopt;
}

void appendFixed(std::string& text, double value)
{
    // Six decimals of any double: up to 309 digits before the point.
    char digits[400];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
    text.append(digits, result.ptr);
}

} // namespace

std::shared_ptr<const CGAffineTransformWrapper> CGAffineTransformWithZVKOrbiskTransformString(
    const std::optional<std::string>& text)
{
    platform::AffineTransform transform;
    if (text) {
        std::string stripped;
        for (char c : *text) {
            if (c != '[' && c != ']')
                stripped += c;
        }
        std::vector<std::string> parts;
        size_t from = 0;
        for (;;) {
            const size_t comma = stripped.find(',', from);
            std::string part = stripped.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            if (!part.empty())
                parts.push_back(std::move(part));
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
        // A component that is no finite number (nan, inf, beyond a float) spoils the whole text.
        std::optional<float> numbers[6];
        bool finite = parts.size() == 6;
        for (std::size_t i = 0; finite && i < 6; ++i)
            finite = (numbers[i] = leadingFloat(parts[i])).has_value();
        if (finite)
            transform = { *numbers[0], *numbers[1], *numbers[2], *numbers[3], *numbers[4], *numbers[5] };
    }
    return std::make_shared<const CGAffineTransformWrapper>(transform, 1);
}

std::string ZVKOrbiskTransformStringWithAffineTransform(const platform::AffineTransform& t)
{
    // Written whole, in the C locale's notation: "%f" into a fixed buffer cut large values short.
    std::string text = "[";
    const double components[] = { t.a, t.b, t.c, t.d, t.tx, t.ty };
    for (std::size_t i = 0; i < 6; ++i) {
        if (i)
            text += ", ";
        appendFixed(text, components[i]);
    }
    return text + "]";
}

std::string ZVKOrbiskTransformStringWithRect(const platform::Rect& rect, const platform::Size& canvasSize)
{
    const float w = float(canvasSize.width);
    const float h = float(canvasSize.height);
    const float a = float(rect.size.width) / w;
    const float d = float(rect.size.height) / h;
    const float midX = float(rect.origin.x + rect.size.width / 2);
    const float midY = float(rect.origin.y + rect.size.height / 2);
    const float tx = (midX - w / 2) / w;
    const float ty = (midY - h / 2) / h;
    return ZVKOrbiskTransformStringWithAffineTransform({ a, 0, 0, d, tx, ty });
}
