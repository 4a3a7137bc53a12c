/*
 * Compares lower-cased extensions with short fixed lists; a leading dot is not removed, so ".mp4"
 * is refused.
 */
#include "ZVKWatermarkExtensions.h"

#include <algorithm>
#include <cctype>

namespace {
std::string lowered(std::string text)
{
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}
} // namespace

bool ZVKIsValidExtensionForVideoWatermark(const std::string& extension)
{
    const std::string e = lowered(extension);
    return e == "mp4" || e == "mov";
}

bool ZVKIsValidExtensionForImageWatermark(const std::string& extension)
{
    const std::string e = lowered(extension);
    return e == "png" || e == "jpg" || e == "jpeg";
}
