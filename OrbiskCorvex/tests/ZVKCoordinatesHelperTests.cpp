/*
 * Checks the maths that places a bitmap on an output by comparing what the helper writes into
 * plain float arrays with values worked out by hand. The placement tests run tables: each row goes
 * through one static call, then verticesOf and texCoordsOf turn the flat arrays into four points
 * for expectQuad. A vertex takes four floats (x, y, z, w), a texture coordinate two. The mesh test
 * changes grid counts that the class itself keeps, and sets them to 8 by 8 when it ends.
 */
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using platform::AffineTransform;
using platform::EdgeInsets;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

using Quad = std::array<Point, 4>; // top-left, top-right, bottom-left, bottom-right

// Steps through the array four floats at a time and drops z and w; a test that cares about those
// has to read the raw array.
Quad verticesOf(const float* v)
{
    return { { { v[0], v[1] }, { v[4], v[5] }, { v[8], v[9] }, { v[12], v[13] } } };
}
Quad texCoordsOf(const float* t)
{
    return { { { t[0], t[1] }, { t[2], t[3] }, { t[4], t[5] }, { t[6], t[7] } } };
}

// The tolerance absorbs float rounding in pixel positions and texture coordinates alike. EXPECT
// rather than ASSERT lets all four corners report, so a failure shows how the whole quad is off.
void expectQuad(const Quad& expected, const Quad& actual, const char* what)
{
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(expected[i].x, actual[i].x, 1e-4) << what << " vertex " << i;
        EXPECT_NEAR(expected[i].y, actual[i].y, 1e-4) << what << " vertex " << i;
    }
}

struct PlacementCase {
    const char* name;
    ZVKContentMode mode;
    ZVKBitmapOrientation orientation;
    bool mirrored;
    bool flipped;
    Quad vertices;
    Quad texCoords;
};

} // namespace

TEST(ZVKCoordinatesHelper, PlacesA1080pBitmapInASquareOutput)
{
    // Fill shows 1080 of the 1920 columns, 0.5625 of the width, and so cuts (1 - 0.5625) / 2 =
    // 0.21875 from either end of u. Fit scales by 0.5625 to a height of 607.5 and leaves (1080 -
    // 607.5) / 2 = 236.25 above and below. Orientation 3 and the two flags leave the vertices as
    // they are and only exchange texture coordinates between corners.
    const PlacementCase cases[] = {
        { "fill", 1, 4, false, false, { { { 0, 0 }, { 1080, 0 }, { 0, 1080 }, { 1080, 1080 } } },
            { { { 0.21875, 0 }, { 0.78125, 0 }, { 0.21875, 1 }, { 0.78125, 1 } } } },
        { "fit", 2, 4, false, false, { { { 0, 236.25 }, { 1080, 236.25 }, { 0, 843.75 }, { 1080, 843.75 } } },
            { { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } } } },
        { "fit 180", 2, 3, false, false, { { { 0, 236.25 }, { 1080, 236.25 }, { 0, 843.75 }, { 1080, 843.75 } } },
            { { { 1, 1 }, { 0, 1 }, { 1, 0 }, { 0, 0 } } } },
        { "stretch mirrored", 0, 4, true, false, { { { 0, 0 }, { 1080, 0 }, { 0, 1080 }, { 1080, 1080 } } },
            { { { 1, 0 }, { 0, 0 }, { 1, 1 }, { 0, 1 } } } },
        { "stretch flipped", 0, 4, false, true, { { { 0, 0 }, { 1080, 0 }, { 0, 1080 }, { 1080, 1080 } } },
            { { { 0, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 } } } },
        // Turned, the bitmap's long side runs down the output: fill cuts its middle along u.
        { "fill turned", 1, 1, false, false, { { { 0, 0 }, { 1080, 0 }, { 0, 1080 }, { 1080, 1080 } } },
            { { { 0.21875, 1 }, { 0.21875, 0 }, { 0.78125, 1 }, { 0.78125, 0 } } } },
        { "unknown mode", 5, 4, false, false, { { { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } },
            { { { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } } },
    };
    for (const auto& c : cases) {
        // Fresh zeroed arrays for each row keep the output of one case from passing as that of the
        // next.
        float vertices[16] = {}, texCoords[8] = {};
        ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(Rect(0, 0, 1080, 1080), Size { 1080, 1080 }, Rect(),
            c.mode, Rect(0, 0, 1, 1), Size { 1920, 1080 }, c.orientation, c.mirrored, c.flipped, vertices, texCoords);
        expectQuad(c.vertices, verticesOf(vertices), c.name);
        expectQuad(c.texCoords, texCoordsOf(texCoords), c.name);
        // The arrays start at zero, so a w of 1 can only come from the helper. Even the unknown
        // mode must therefore write its vertices, all collapsed onto the origin.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(vertices[i * 4 + 2], 0.0f) << c.name;
            EXPECT_EQ(vertices[i * 4 + 3], 1.0f) << c.name;
        }
    }
}

TEST(ZVKCoordinatesHelper, PlacementMapsIntoTheViewportAndSkipsIncompleteInput)
{
    // Output 200 × 100 drawn into the viewport (10, 20, 100, 50): half scale, offset.
    float vertices[16] = {}, texCoords[8] = {};
    auto params = ZVKCoordinatesHelperSpriteParameters::create();
    // The lower right quarter of the output. Its left edge lands at 10 + 100 · 0.5 = 60 and its
    // top at 20 + 50 · 0.5 = 45; the right edge at 10 + 200 · 0.5 = 110 and the bottom at 20 + 100
    // · 0.5 = 70.
    params->rectInOutput = Rect(100, 50, 100, 50);
    params->outputSizeInPixels = { 200, 100 };
    params->outputViewport = Rect(10, 20, 100, 50);
    params->bitmapContentMode = ZVKContentModeScaleToFill;
    params->bitmapSize = { 2, 1 };
    // Origin and size as fractions of the bitmap: u runs from 0.5 to 1 and v from 0 to 0.5.
    // Stretching takes the crop as it is, with no further cut for the aspect ratio.
    params->bitmapCropRect = Rect(0.5, 0, 0.5, 0.5);
    // The results go straight into these arrays, so they must stay alive for as long as the
    // parameters are used in calls.
    params->outputVertexes = vertices;
    params->outputTexCoords = texCoords;
    ZVKCoordinatesHelper::spriteWithParameters(params.get());
    expectQuad({ { { 60, 45 }, { 110, 45 }, { 60, 70 }, { 110, 70 } } }, verticesOf(vertices), "viewport");
    expectQuad({ { { 0.5, 0 }, { 1, 0 }, { 0.5, 0.5 }, { 1, 0.5 } } }, texCoordsOf(texCoords), "crop");

    // A zero viewport becomes the whole output, in the parameters themselves.
    params->outputViewport = Rect();
    ZVKCoordinatesHelper::spriteWithParameters(params.get());
    // The call changes its argument. Whoever reuses the object with another output size must reset
    // the viewport first, or the rectangle filled in here stays in force.
    EXPECT_EQ(params->outputViewport, Rect(0, 0, 200, 100));

    // Missing pieces leave the memory untouched.
    float sentinel[16];
    std::fill(std::begin(sentinel), std::end(sentinel), 7.0f);
    float sentinelTex[8];
    std::fill(std::begin(sentinelTex), std::end(sentinelTex), 7.0f);
    // In turn, the calls lack a bitmap size, an output rectangle, a crop, the texture array and
    // the parameters themselves. When only the texture array is absent the vertices must stay
    // unwritten too, so all input has to be checked before the first write.
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(
        Rect(0, 0, 10, 10), Size { 10, 10 }, Rect(), 1, Rect(0, 0, 1, 1), Size {}, 4, false, sentinel, sentinelTex);
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(
        Rect(), Size { 10, 10 }, Rect(), 1, Rect(0, 0, 1, 1), Size { 1, 1 }, 4, false, sentinel, sentinelTex);
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(
        Rect(0, 0, 10, 10), Size { 10, 10 }, Rect(), 1, Rect(), Size { 1, 1 }, 4, false, sentinel, sentinelTex);
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(
        Rect(0, 0, 10, 10), Size { 10, 10 }, Rect(), 1, Rect(0, 0, 1, 1), Size { 1, 1 }, 4, false, sentinel, nullptr);
    ZVKCoordinatesHelper::spriteWithParameters(nullptr);
    // Looked at once, after all five calls: a failure says that one of them wrote, but not which.
    for (float v : sentinel)
        EXPECT_EQ(v, 7.0f);
    for (float v : sentinelTex)
        EXPECT_EQ(v, 7.0f);
}

TEST(ZVKCoordinatesHelper, ProjectionMapsOutputCornersToClipSpace)
{
    float m[16];
    ZVKCoordinatesHelper::projectionMatrixForOutputRect(Rect(0, 0, 1920, 1080), m);
    // Applies the matrix column by column, with the translation in m[12] and m[13]. Output y grows
    // downwards and clip space y upwards, so the origin lands at (-1, 1). For x = 1920 the sum is
    // 1920 · 2 / 1920 - 1 = 1.
    auto project = [&m](double x, double y) {
        return Point { m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13] };
    };
    const std::pair<Point, Point> corners[] = {
        { { 0, 0 }, { -1, 1 } },
        { { 1920, 1080 }, { 1, -1 } },
        { { 1920, 0 }, { 1, 1 } },
        { { 960, 540 }, { 0, 0 } },
    };
    for (const auto& [in, out] : corners) {
        const Point p = project(in.x, in.y);
        EXPECT_NEAR(p.x, out.x, 1e-6) << in.x << "," << in.y;
        EXPECT_NEAR(p.y, out.y, 1e-6) << in.x << "," << in.y;
    }
    EXPECT_EQ(m[10], 1.0f);
    EXPECT_EQ(m[15], 1.0f);

    // The vertical offset counts from the bottom edge: 200 - 10 - 20 = 170. The array still holds
    // the projection at this point, so a 1 in m[0] shows that its scale has been overwritten.
    ZVKCoordinatesHelper::positionTranslationForViewFrame(Rect(5, 10, 50, 20), Size { 100, 200 }, m);
    EXPECT_EQ(m[12], 5.0f);
    EXPECT_EQ(m[13], 170.0f);
    EXPECT_EQ(m[0], 1.0f);

    platform::Transform3D t;
    // The fields are stored row by row: m12 goes to index 0 · 4 + 1 = 1 and m41 to 3 · 4 + 0 = 12,
    // the slot where the projection has its x translation.
    t.m12 = 2;
    t.m41 = 3;
    ZVKCoordinatesHelper::perspectiveTransform3D(t, m);
    EXPECT_EQ(m[1], 2.0f);
    EXPECT_EQ(m[12], 3.0f);
}

TEST(ZVKCoordinatesHelper, StripBecomesTwoTriangles)
{
    float strip[16], triangles[24];
    // Every float gets its own value, so a swapped vertex or component cannot go unnoticed.
    for (int i = 0; i < 16; ++i)
        strip[i] = float(i);
    ZVKCoordinatesHelper::convertSpriteCoordinatesFromTrianglesStrip(strip, triangles);
    // Both triangles share the edge between corners 1 and 2. For k = 4 the source is corner 3, so
    // floats 12 to 15 of the strip end up at 16 to 19. Positions and texture coordinates must use
    // the same order, or a corner would carry the texture coordinate of another.
    const int order[6] = { 0, 1, 2, 2, 3, 1 };
    for (int k = 0; k < 6; ++k)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(triangles[k * 4 + c], strip[order[k] * 4 + c]);

    float texStrip[8], texTriangles[12];
    for (int i = 0; i < 8; ++i)
        texStrip[i] = float(i);
    ZVKCoordinatesHelper::convertTextureCoordinatesFromTrianglesStrip(texStrip, texTriangles);
    for (int k = 0; k < 6; ++k)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(texTriangles[k * 2 + c], texStrip[order[k] * 2 + c]);
}

TEST(ZVKCoordinatesHelper, ShiftMovesEachVertexInwards)
{
    float v[16];
    ZVKCoordinatesHelper::vertexCoordinatesOfRect(Rect(0, 0, 100, 50), v);
    // The shifts are passed clockwise, while the vertices lie in memory row by row. The third
    // shift (5, 6) thus moves the bottom-right corner to (100 - 5, 50 - 6) = (95, 44), and the
    // fourth (7, 8) moves the bottom-left one to (0 + 7, 50 - 8) = (7, 42).
    ZVKCoordinatesHelper::shiftOutputVertices(v, { 1, 2 }, { 3, 4 }, { 5, 6 }, { 7, 8 });
    expectQuad({ { { 1, 2 }, { 97, 4 }, { 7, 42 }, { 95, 44 } } }, verticesOf(v), "shift");
}

TEST(ZVKCoordinatesHelper, MeshCoversTheQuadRowByRow)
{
    // Mind the names: the horizontal count sets the number of rows, the vertical count the number
    // of columns. Here that makes 2 rows of 4 cells.
    ZVKCoordinatesHelper::setMeshSpritesCountInHorizontalDimension(2);
    ZVKCoordinatesHelper::setMeshSpritesCountInVerticalDimension(4);
    // 8 cells of 6 vertices give 48, and 48 vertices of four 4-byte floats give 768 bytes.
    EXPECT_EQ(ZVKCoordinatesHelper::meshVerticesCount(), 48u);
    EXPECT_EQ(ZVKCoordinatesHelper::meshVertexBufferSizeInBytes(), 768u);
    // The sizes follow from the counts, so the arrays can only be allocated after both setters
    // have run.
    std::vector<float> v(ZVKCoordinatesHelper::meshVerticesValuesCount());
    std::vector<float> t(ZVKCoordinatesHelper::meshTexCoordsValuesCount());
    // A 400 × 200 rectangle: 4 columns of 100, 2 rows of 100.
    ZVKCoordinatesHelper::setupMeshOutputVertices(v.data(), { 0, 0 }, { 400, 0 }, { 400, 200 }, { 0, 200 });
    ZVKCoordinatesHelper::textureCoordinatesForFullMeshTexture(t.data());
    // Cell (row 1, column 2) sits at index 1·4 + 2 = 6.
    const float* cell = v.data() + 6 * 24;
    // A cell is two separate triangles, 24 position floats and 12 texture floats. The second
    // triangle runs top-right, bottom-left, bottom-right, unlike the 2, 3, 1 of the strip
    // conversion.
    const Point expected[6] = { { 200, 100 }, { 300, 100 }, { 200, 200 }, { 300, 100 }, { 200, 200 }, { 300, 200 } };
    const float* tex = t.data() + 6 * 12;
    for (int k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(cell[k * 4], expected[k].x) << k;
        EXPECT_FLOAT_EQ(cell[k * 4 + 1], expected[k].y) << k;
        EXPECT_EQ(cell[k * 4 + 3], 1.0f);
        EXPECT_FLOAT_EQ(tex[k * 2], expected[k].x / 400) << k;
        EXPECT_FLOAT_EQ(tex[k * 2 + 1], expected[k].y / 200) << k;
    }
    // The counts are static and outlive this test, so they are set again for whatever reads them
    // next.
    ZVKCoordinatesHelper::setMeshSpritesCountInHorizontalDimension(8);
    ZVKCoordinatesHelper::setMeshSpritesCountInVerticalDimension(8);
    EXPECT_EQ(ZVKCoordinatesHelper::meshSpritesCount(), 64u);
}

TEST(ZVKCoordinatesHelper, VisibleRectOfTheBitmap)
{
    struct Case {
        ZVKContentMode mode;
        ZVKBitmapOrientation orientation;
        Rect crop;
        Size bitmap;
        Rect expected;
    };
    const Rect rect(10, 20, 400, 200);
    // In mode 2 a 100 × 100 bitmap is scaled by 2 to 200 × 200 and centred: x = 10 + (400 - 200) /
    // 2 = 110. The crop is cut out after that fit, so the lower half stays 200 × 100 at y = 120
    // instead of growing to fill the rectangle. In mode 0 the right half starts at 10 + 0.5 · 400
    // = 210. An unknown mode gives an empty rectangle.
    const Case cases[] = {
        { 1, 4, Rect(0.25, 0.25, 0.5, 0.5), { 100, 100 }, rect },
        { 0, 4, Rect(0.5, 0, 0.5, 1), { 100, 100 }, Rect(210, 20, 200, 200) },
        { 2, 4, Rect(0, 0, 1, 1), { 100, 100 }, Rect(110, 20, 200, 200) },
        { 2, 4, Rect(0, 0, 1, 1), { 400, 50 }, Rect(10, 95, 400, 50) },
        { 2, 4, Rect(0, 0.5, 1, 0.5), { 100, 100 }, Rect(110, 120, 200, 100) },
        // Turned: bitmap 100 × 400 shows as 400 × 100.
        { 2, 1, Rect(0, 0, 1, 1), { 100, 400 }, Rect(10, 70, 400, 100) },
        { 7, 4, Rect(0, 0, 1, 1), { 100, 100 }, Rect() },
    };
    for (const auto& c : cases) {
        const Rect r = ZVKCoordinatesHelper::actualVisibleRectInOutput(rect, c.mode, c.crop, c.orientation, c.bitmap);
        EXPECT_NEAR(r.origin.x, c.expected.origin.x, 1e-3) << c.mode << "/" << c.bitmap.width;
        EXPECT_NEAR(r.origin.y, c.expected.origin.y, 1e-3) << c.mode << "/" << c.bitmap.width;
        EXPECT_NEAR(r.size.width, c.expected.size.width, 1e-3) << c.mode << "/" << c.bitmap.width;
        EXPECT_NEAR(r.size.height, c.expected.size.height, 1e-3) << c.mode << "/" << c.bitmap.width;
    }
}

TEST(ZVKCoordinatesHelper, RenderableViewPlacement)
{
    struct Case {
        const char* name;
        Rect crop;
        AffineTransform transform;
        EdgeInsets padding;
        ZVKBitmapOrientation orientation;
        bool horizontallyFlipped;
        // Unlike the tables above, the row with the larger y comes first, and it carries the
        // larger v when nothing is turned.
        Quad vertices; // A, B, C, D
        Quad texCoords;
    };
    // Padding grows the quad outwards, in the order top, left, bottom, right. The view moved to
    // (10, 20) spans x 10 to 110 and y 20 to 70, and becomes x 10 - 2 = 8 to 110 + 4 = 114 and y
    // 20 - 1 = 19 to 70 + 3 = 73, with unchanged texture coordinates. In the last row the half
    // turn reverses u and v and the flip reverses u again, which leaves only v reversed.
    const Case cases[] = {
        { "plain", Rect(0, 0, 1, 1), {}, {}, 4, false, { { { 0, 50 }, { 100, 50 }, { 0, 0 }, { 100, 0 } } },
            { { { 0, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 } } } },
        { "horizontal crop", Rect(0.25, 0, 0.5, 1), {}, {}, 4, false,
            { { { 25, 50 }, { 75, 50 }, { 25, 0 }, { 75, 0 } } },
            { { { 0.25, 1 }, { 0.75, 1 }, { 0.25, 0 }, { 0.75, 0 } } } },
        { "top half", Rect(0, 0, 1, 0.5), {}, {}, 4, false, { { { 0, 25 }, { 100, 25 }, { 0, 0 }, { 100, 0 } } },
            { { { 0, 0.5 }, { 1, 0.5 }, { 0, 0 }, { 1, 0 } } } },
        { "moved and padded", Rect(0, 0, 1, 1), AffineTransform::translation(10, 20), { 1, 2, 3, 4 }, 4, false,
            { { { 8, 73 }, { 114, 73 }, { 8, 19 }, { 114, 19 } } }, { { { 0, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 } } } },
        { "mirrored 180", Rect(0, 0, 1, 1), {}, {}, 3, true, { { { 0, 50 }, { 100, 50 }, { 0, 0 }, { 100, 0 } } },
            { { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } } } },
    };
    for (const auto& c : cases) {
        float v[16] = {}, t[8] = {};
        ZVKCoordinatesHelper::spriteCoordinatesForRectWithRenderingDimensions(Size { 100, 50 }, Size { 100, 50 },
            c.transform, c.orientation, ZVKContentModeScaleToFill, false, c.horizontallyFlipped, Size { 100, 50 },
            c.crop, c.padding, v, t);
        expectQuad(c.vertices, verticesOf(v), c.name);
        expectQuad(c.texCoords, texCoordsOf(t), c.name);
    }

    // Aspect fill of a square texture in a 2:1 view shows the middle half vertically.
    float v[16], t[8];
    // Scaled to the view's width the texture is 100 high and 50 of that is visible, so (1 - 0.5) /
    // 2 = 0.25 is cut at either end of v.
    ZVKCoordinatesHelper::spriteCoordinatesForRectWithRenderingDimensions(Size { 100, 50 }, Size { 100, 50 }, {}, 4,
        ZVKContentModeAspectFill, false, false, Size { 64, 64 }, Rect(0, 0, 1, 1), v, t);
    expectQuad({ { { 0, 0.75 }, { 1, 0.75 }, { 0, 0.25 }, { 1, 0.25 } } }, texCoordsOf(t), "fill");

    // An unknown orientation writes the vertices and leaves the texture coordinates alone.
    std::fill(std::begin(t), std::end(t), 9.0f);
    ZVKCoordinatesHelper::spriteCoordinatesForRectWithRenderingDimensions(Size { 100, 50 }, Size { 100, 50 }, {}, 0,
        ZVKContentModeScaleToFill, false, false, Size { 100, 50 }, Rect(0, 0, 1, 1), v, t);
    expectQuad({ { { 0, 50 }, { 100, 50 }, { 0, 0 }, { 100, 0 } } }, verticesOf(v), "orientation 0");
    for (float x : t)
        EXPECT_EQ(x, 9.0f);
}
