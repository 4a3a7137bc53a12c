#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/utilities/CGAffineTransformWrapper.h"
#include "platform/core/geometry/Geometry.h"

#include <memory>
#include <optional>
#include <string>

// Transform text: "[a, b, c, d, tx, ty]" with six decimals each.

// Six numbers (brackets and empty parts ignored) make the transform; anything else (fewer or more
// parts, a part that is no finite float), or no text, the identity. Never null; kind 1.
ZVK_EXPORT std::shared_ptr<const CGAffineTransformWrapper> CGAffineTransformWithZVKOrbiskTransformString(
    const std::optional<std::string>& text);
ZVK_EXPORT std::string ZVKOrbiskTransformStringWithAffineTransform(const platform::AffineTransform& transform);
// The transform that places a unit item on `rect` of a canvas of `canvasSize`: scale by the
// rectangle's share of the canvas, translation as a fraction of the canvas from its centre.
ZVK_EXPORT std::string ZVKOrbiskTransformStringWithRect(const platform::Rect& rect, const platform::Size& canvasSize);
