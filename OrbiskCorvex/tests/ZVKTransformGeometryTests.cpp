/*
 * Checks the affine transform helpers, the layer geometry and the painter quality switches against
 * values worked out by hand. Most cases compare whole transforms or rectangles through two helpers
 * with a small tolerance, because sines and cosines leave rounding errors. Together they pin down
 * the conventions callers depend on: the sign of angles and scales, the order of scaling and
 * rotation, and which way y is flipped.
 */
#include "OrbiskCorvex/core/drawing/ZVKDrawingQuality.h"
#include "OrbiskCorvex/core/geometry/ZVKTransformGeometry.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using platform::AffineTransform;
using platform::Rect;

namespace {

// Multiplying by this turns degrees into radians: 30 * degrees is pi / 6.
constexpr double degrees = std::numbers::pi / 180;

// Compares the six components separately, so a failure shows which one is off, with the case named
// by what.
void expectTransform(const AffineTransform& expected, const AffineTransform& actual, const char* what)
{
    EXPECT_NEAR(actual.a, expected.a, 1e-6) << what;
    EXPECT_NEAR(actual.b, expected.b, 1e-6) << what;
    EXPECT_NEAR(actual.c, expected.c, 1e-6) << what;
    EXPECT_NEAR(actual.d, expected.d, 1e-6) << what;
    EXPECT_NEAR(actual.tx, expected.tx, 1e-6) << what;
    EXPECT_NEAR(actual.ty, expected.ty, 1e-6) << what;
}

void expectRect(const Rect& expected, const Rect& actual, const char* what)
{
    EXPECT_NEAR(actual.origin.x, expected.origin.x, 1e-6) << what;
    EXPECT_NEAR(actual.origin.y, expected.origin.y, 1e-6) << what;
    EXPECT_NEAR(actual.size.width, expected.size.width, 1e-6) << what;
    EXPECT_NEAR(actual.size.height, expected.size.height, 1e-6) << what;
}

} // namespace

TEST(ZVKTransformGeometry, AngleAndScaleOfTransforms)
{
    EXPECT_NEAR(rotationAngleOfTransform(AffineTransform::rotation(30 * degrees)), std::numbers::pi / 6, 1e-12);
    // The angle comes back folded by half a turn: 150 - 180 = -30 degrees. Callers cannot expect
    // to get back the angle they rotated by.
    EXPECT_NEAR(rotationAngleOfTransform(AffineTransform::rotation(150 * degrees)), -std::numbers::pi / 6, 1e-12);

    // The horizontal scale is the length of (a, c) and the vertical one that of (b, d): the shear
    // gives sqrt(2 * 2 + 1 * 1) = sqrt(5) and sqrt(0 + 1) = 1. Mirroring makes a scale negative, a
    // quarter turn leaves both positive, and the translation of the collapsed case plays no part.
    const struct {
        const char* name;
        AffineTransform transform;
        double horizontal, vertical;
    } cases[] = {
        { "identity", {}, 1, 1 },
        { "mirror", AffineTransform::scale(-2, 3), -2, 3 },
        { "upside down", AffineTransform::scale(2, -3), 2, -3 },
        { "quarter turn", AffineTransform::rotation(90 * degrees), 1, 1 },
        { "turned and scaled", AffineTransform::rotation(30 * degrees).scaled(2, 2), 2, 2 },
        // a pairs with c and b with d.
        { "shear", { 2, 0, 1, 1, 0, 0 }, std::sqrt(5.0), 1 },
        { "collapsed", { 0, 0, 0, 0, 5, 5 }, 0, 0 },
    };
    for (const auto& c : cases) {
        const auto s = scalingOfTransform(c.transform);
        EXPECT_NEAR(s.width, c.horizontal, 1e-12) << c.name;
        EXPECT_NEAR(s.height, c.vertical, 1e-12) << c.name;
    }
}

TEST(ZVKTransformGeometry, ViewTransformInItsContainer)
{
    // The scale is the view's size over the container's, 100 / 200 and 50 / 100. The translation
    // is the centre as a fraction of the container, measured from its middle: 50 / 200 - 0.5 =
    // -0.25 and 25 / 100 - 0.5 = -0.25. The third argument, (123, 456), leaves no trace in the
    // result.
    expectTransform({ 0.5, 0, 0, 0.5, -0.25, -0.25 },
        CGAffineTransformFromViewWithParameters({}, { 50, 25 }, { 123, 456 }, { 100, 50 }, { 200, 100 }), "identity");
    // A view turned by a quarter: the result turns back by a quarter, scale applied first.
    expectTransform({ 0, -0.5, 0.25, 0, 0, 0 },
        CGAffineTransformFromViewWithParameters(
            AffineTransform::rotation(90 * degrees), { 100, 50 }, {}, { 100, 25 }, { 200, 100 }),
        "quarter turn");
    // A transform collapsing (1, 0) onto the origin gives no rotation rather than NaN.
    const auto collapsed
        = CGAffineTransformFromViewWithParameters({ 0, 0, 0, 0, 0, 0 }, { 0, 0 }, {}, { 100, 100 }, { 100, 100 });
    // Equal sizes give a scale of 1, and a centre at (0, 0) gives 0 - 0.5 = -0.5 both ways.
    expectTransform({ 1, 0, 0, 1, -0.5, -0.5 }, collapsed, "collapsed");
}

TEST(ZVKTransformGeometry, NaNOrPositiveInfinity)
{
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(isValueNaNOrInfinity(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(isValueNaNOrInfinity(inf));
    // Negative infinity does not count, although the function's name suggests it might.
    EXPECT_FALSE(isValueNaNOrInfinity(-inf));
    EXPECT_FALSE(isValueNaNOrInfinity(0));
    EXPECT_FALSE(isValueNaNOrInfinity(std::numeric_limits<float>::max()));
}

// Flipping measures y from the other edge of the superlayer: 100 - 10 - 20 = 70. Without a
// superlayer there is no height to flip in, so the frame comes back unchanged.
TEST(ZVKTransformGeometry, LayerTransformsAndRotationlessFrame)
{
    ZVKLayerGeometry super;
    super.setFrame(Rect(0, 0, 300, 100));
    ZVKLayerGeometry layer;
    layer.setFrame(Rect(40, 10, 30, 20));
    expectRect(Rect(40, 10, 30, 20), layer.rotationlessFrameVerticallyFlipped(false), "plain");
    expectRect(Rect(40, 10, 30, 20), layer.rotationlessFrameVerticallyFlipped(true), "no superlayer");
    layer.superlayer = &super;
    expectRect(Rect(40, 70, 30, 20), layer.rotationlessFrameVerticallyFlipped(true), "flipped");

    // Turned by 30° and doubled around its centre: the frame grows, the rotationless frame does not turn.
    ZVKLayerGeometry turned;
    turned.bounds = Rect(0, 0, 100, 50);
    turned.position = { 300, 200 };
    turned.affineTransform = AffineTransform::rotation(30 * degrees).scaled(2, 2);
    // Doubled to 200 x 100 and turned by 30 degrees, the frame is 200 * 0.5 + 100 * 0.866, about
    // 187, high.
    EXPECT_GT(turned.frame().size.height, 100);
    // Only the scale is applied, around the position: 200 x 100 centred on (300, 200) starts at
    // (200, 150).
    expectRect(Rect(200, 150, 200, 100), turned.rotationlessFrameVerticallyFlipped(false), "turned");
    expectTransform(AffineTransform::scale(2, 2), turned.scalingAffineTransform(), "scaling");

    ZVKLayerGeometry moved;
    moved.affineTransform = AffineTransform::rotation(30 * degrees);
    moved.affineTransform.tx = 7;
    moved.affineTransform.ty = 9;
    // Besides dropping the translation (7, 9), the result turns the other way: 30 degrees go in
    // and -30 come out.
    expectTransform(
        AffineTransform::rotation(-30 * degrees), moved.translationlessAffineTransform(), "translationless");
}

TEST(ZVKTransformGeometry, DrawingQualitySwitches)
{
    // A null painter is accepted by both switches; these two calls pass if they return at all.
    CGContextSetupForFastRendering(nullptr);
    CGContextSetupForHighQualityRendering(nullptr);

    QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // High quality comes first because both hints are off on a new painter; the fast setting
    // proves something only once they are on.
    CGContextSetupForHighQualityRendering(&painter);
    EXPECT_TRUE(painter.testRenderHint(QPainter::Antialiasing));
    EXPECT_TRUE(painter.testRenderHint(QPainter::SmoothPixmapTransform));
    CGContextSetupForFastRendering(&painter);
    EXPECT_FALSE(painter.testRenderHint(QPainter::Antialiasing));
    EXPECT_FALSE(painter.testRenderHint(QPainter::SmoothPixmapTransform));
}
