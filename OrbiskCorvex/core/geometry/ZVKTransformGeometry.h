#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

// atan(b / a) in radians, without quadrant correction.
ZVK_EXPORT double rotationAngleOfTransform(const platform::AffineTransform& transform);

// Horizontal scale √(a² + c²) signed by a, vertical scale √(b² + d²) signed by d.
ZVK_EXPORT platform::Size scalingOfTransform(const platform::AffineTransform& transform);

// A view's transform expressed in its container: scale as fractions of the container, position
// relative to the container's centre. `unused` is accepted for callers that pass a second point.
// When the transform maps (1, 0) onto the origin the rotation is taken as zero.
ZVK_EXPORT platform::AffineTransform CGAffineTransformFromViewWithParameters(const platform::AffineTransform& transform,
    platform::Point position, platform::Point unused, platform::Size viewSize, platform::Size containerSize);

// True for NaN and +∞ only.
ZVK_EXPORT bool isValueNaNOrInfinity(float value);

// The geometry of a layer: its bounds, its position in the superlayer (where the anchor point
// lands) and its affine transform about the anchor point.
struct ZVK_EXPORT ZVKLayerGeometry {
    platform::Rect bounds;
    platform::Point position;
    platform::Point anchorPoint { 0.5, 0.5 };
    platform::AffineTransform affineTransform;
    const ZVKLayerGeometry* superlayer = nullptr;

    // The bounding box of the transformed bounds in the superlayer's coordinates.
    platform::Rect frame() const;
    // Places the untransformed layer so that its frame is `frame`.
    void setFrame(platform::Rect frame);

    platform::AffineTransform scalingAffineTransform() const;
    platform::AffineTransform translationlessAffineTransform() const;
    // Where the layer would lie without its rotation; flipped measures y from the superlayer's other edge.
    platform::Rect rotationlessFrameVerticallyFlipped(bool flipped) const;
};
