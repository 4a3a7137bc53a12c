/*
 * Holds where an overlay's file lies and how it is placed, and tells from the file name alone
 * whether its video will carry alpha.
 */
#include "ZVKOrbiskCompositionWatermark.h"

#include "OrbiskCorvex/core/utilities/ZVKAlphaLayer.h"
#include "OrbiskCorvex/output/utilities/ZVKWatermarkExtensions.h"

#include <filesystem>

ZVKOrbiskCompositionWatermark::ZVKOrbiskCompositionWatermark(
    std::string path, platform::AffineTransform transform, double opacity, std::uint64_t contentMode)
    : opacity(opacity)
    , contentMode(contentMode)
    , m_path(std::move(path))
    , m_transform(transform)
{
}

bool ZVKOrbiskCompositionWatermark::videoContainsAlpha() const
{
    // extension() keeps its dot: "logo.png" gives ".png", and the checks below are handed "png".
    std::string extension = std::filesystem::path(m_path).extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    if (ZVKIsValidExtensionForImageWatermark(extension))
        return true;
    if (ZVKIsValidExtensionForVideoWatermark(extension))
        return containsAlphaLayerSubExtension(m_path);
    return false;
}
