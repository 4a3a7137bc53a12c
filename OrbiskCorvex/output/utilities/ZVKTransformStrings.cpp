#include "ZVKTransformStrings.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The leading number of a part, as strtof reads it; 0 when there is none.
float leadingFloat(const std::string& part)
{
    return std::strtof(part.c_str(), nullptr);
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
        if (parts.size() == 6) {
            transform = { leadingFloat(parts[0]), leadingFloat(parts[1]), leadingFloat(parts[2]),
                leadingFloat(parts[3]), leadingFloat(parts[4]), leadingFloat(parts[5]) };
        }
    }
    return std::make_shared<const CGAffineTransformWrapper>(transform, 1);
}

std::string ZVKOrbiskTransformStringWithAffineTransform(const platform::AffineTransform& t)
{
    char text[256];
    std::snprintf(text, sizeof text, "[%f, %f, %f, %f, %f, %f]", t.a, t.b, t.c, t.d, t.tx, t.ty);
    return text;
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
