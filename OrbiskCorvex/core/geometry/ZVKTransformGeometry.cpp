/*
 * Splits 2D affine transforms into angle and scale, and derives a layer's frame from its bounds,
 * position, anchor point and transform. The layer's methods build on each other: the rotationless
 * frame takes its size from the scale and its centre from frame(). Nothing is cached, so results
 * follow the current fields, and superlayer is a plain pointer that must stay valid while it is
 * set.
 */
#include "ZVKTransformGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

using platform::AffineTransform;
using platform::Point;
using platform::Rect;
using platform::Size;

double rotationAngleOfTransform(const AffineTransform& t)
{
    // The quotient loses the signs, so a half turn (a = −1, b = 0) gives zero just like no turn.
    return std::atan(t.b / t.a);
}

Size scalingOfTransform(const AffineTransform& t)
{
    // This cosine is not negative, so the tests below follow the signs of a and d: a half turn
    // yields the scale (−1, −1).
    const double k = std::cos(std::atan(t.b / t.a));
    double horizontal = std::sqrt(t.a * t.a + t.c * t.c);
    double vertical = std::sqrt(t.b * t.b + t.d * t.d);
    // A NaN quotient compares false and leaves the scale positive.
    if (t.a / k < 0)
        horizontal = -horizontal;
    if (t.d / k < 0)
        vertical = -vertical;
    return { horizontal, vertical };
}

AffineTransform CGAffineTransformFromViewWithParameters(
    const AffineTransform& t, Point position, Point, Size viewSize, Size containerSize)
{
    const double x = t.a + t.tx, y = t.b + t.ty;
    const float length = std::sqrt(float(x * x + y * y));
    float angle = 0;
    if (length != 0)
        angle = std::atan2(float(y / length), float(x / length));
    AffineTransform result = AffineTransform::rotation(-double(angle))
                                 .scaled(viewSize.width / containerSize.width, viewSize.height / containerSize.height);
    // Subtracting 0.5 moves the origin to the centre: x = 150 in a container 200 wide gives 0.25.
    result.tx = position.x / containerSize.width - 0.5;
    result.ty = position.y / containerSize.height - 0.5;
    return result;
}

bool isValueNaNOrInfinity(float value)
{
    return std::isnan(value) || value == std::numeric_limits<float>::infinity();
}

Rect ZVKLayerGeometry::frame() const
{
    const Point anchor { bounds.origin.x + anchorPoint.x * bounds.size.width,
        bounds.origin.y + anchorPoint.y * bounds.size.height };
    const Point corners[4] = { { bounds.minX(), bounds.minY() }, { bounds.maxX(), bounds.minY() },
        { bounds.minX(), bounds.maxY() }, { bounds.maxX(), bounds.maxY() } };
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const Point& corner : corners) {
        // Corners turn about the anchor, then move to position. A 100 × 50 layer centred at (200,
        // 100) and turned by 90° gets the frame (175, 50, 50, 100).
        const Point p = affineTransform.apply({ corner.x - anchor.x, corner.y - anchor.y });
        minX = std::min(minX, p.x + position.x);
        maxX = std::max(maxX, p.x + position.x);
        minY = std::min(minY, p.y + position.y);
        maxY = std::max(maxY, p.y + position.y);
    }
    return Rect(minX, minY, maxX - minX, maxY - minY);
}

void ZVKLayerGeometry::setFrame(Rect frame)
{
    bounds.size = { frame.width(), frame.height() };
    // Bounds origin and transform are kept. The frame (10, 20, 100, 50) with a centred anchor puts
    // position at (60, 45).
    position = { frame.minX() + anchorPoint.x * frame.width(), frame.minY() + anchorPoint.y * frame.height() };
}

AffineTransform ZVKLayerGeometry::scalingAffineTransform() const
{
    const Size scale = scalingOfTransform(affineTransform);
    return AffineTransform::scale(scale.width, scale.height);
}

AffineTransform ZVKLayerGeometry::translationlessAffineTransform() const
{
    const AffineTransform& t = affineTransform;
    // Negating b and c expresses the same transform with the y axis mirrored, which reverses the
    // sense of a rotation.
    return { t.a, -t.b, -t.c, t.d, 0, 0 };
}

Rect ZVKLayerGeometry::rotationlessFrameVerticallyFlipped(bool flipped) const
{
    const AffineTransform s = scalingAffineTransform();
    const double bw = bounds.size.width, bh = bounds.size.height;
    const double height = s.b * bw + s.d * bh;
    const double width = s.a * bw + s.c * bh;
    const Rect f = frame();
    double y = f.midY() - height / 2;
    // With a superlayer 300 high, y = 20 and height 50 become 300 − 70 = 230. Without a superlayer
    // the flag has no effect.
    if (flipped && superlayer)
        y = superlayer->bounds.size.height - (height + y);
    return Rect(f.midX() - width / 2, y, width, height);
}
