#pragma once

// The platform colour object the engine's colours are exchanged as: a colour space and its
// components, alpha last. Colours are immutable and shared.
#include "OrbiskCorvex/core/ZVKExport.h"

#include <memory>
#include <string>
#include <vector>

enum class ZVKColorSpaceModel { sRGB, grey, CMYK, pattern };

struct ZVK_EXPORT ZVKCGColor {
    ZVKColorSpaceModel model = ZVKColorSpaceModel::sRGB;
    std::vector<double> components; // colour components followed by alpha

    static std::shared_ptr<const ZVKCGColor> create(ZVKColorSpaceModel model, std::vector<double> components);

    std::size_t numberOfComponents() const { return components.size(); }
    // A copy in sRGB, or null when the colour cannot be matched (patterns, malformed components).
    std::shared_ptr<const ZVKCGColor> copyMatchedToSRGB() const;
    std::string description() const;

    friend bool operator==(const ZVKCGColor&, const ZVKCGColor&) = default;
};

using ZVKCGColorRef = std::shared_ptr<const ZVKCGColor>;
