/*
 * Computes the vertex positions, texture coordinates and matrices used to draw bitmaps as textured
 * quads or as a grid of cells. Quads are written in triangle-strip order, four floats per position
 * and two per texture coordinate, into arrays the caller owns and must size. The sprite methods
 * settle orientation, content mode, crop and flips on the CPU, so the results can go to the GPU as
 * they are. The grid's dimensions are process-wide, so the buffer sizes and the mesh writers must
 * be used under the same counts.
 */
#include "ZVKCoordinatesHelper.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using platform::AffineTransform;
using platform::EdgeInsets;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// Atomic so that threads can read and change the counts without a lock. The two are still separate
// values, and a mesh writer that runs after an increase needs a larger buffer than one sized
// before it.
std::atomic<std::uint64_t> meshHorizontalCount { 8 };
std::atomic<std::uint64_t> meshVerticalCount { 8 };

// Orientations 1 and 2 lay the bitmap on its side, so its width and height trade places on screen.
bool isTurned(ZVKBitmapOrientation orientation)
{
    return orientation == 1 || orientation == 2;
}

// A position is (x, y, 0, 1), so vertex 3 starts at float 12. The narrowing to float happens here,
// after the arithmetic was done in double.
void writeVertex(float* out, std::size_t index, double x, double y)
{
    float* v = out + index * 4;
    v[0] = float(x);
    v[1] = float(y);
    v[2] = 0.0f;
    v[3] = 1.0f;
}

void writeTexCoord(float* out, std::size_t index, double u, double v)
{
    out[index * 2] = float(u);
    out[index * 2 + 1] = float(v);
}

// A size larger than the rectangle gives a negative offset and overhangs equally on both sides.
Rect centred(Size size, const Rect& in)
{
    return Rect(in.origin.x + (in.size.width - size.width) / 2, in.origin.y + (in.size.height - size.height) / 2,
        size.width, size.height);
}

} // namespace

std::shared_ptr<ZVKCoordinatesHelperSpriteParameters> ZVKCoordinatesHelperSpriteParameters::create()
{
    return std::make_shared<ZVKCoordinatesHelperSpriteParameters>();
}

std::uint64_t ZVKCoordinatesHelper::meshSpritesCountInHorizontalDimension()
{
    return meshHorizontalCount.load();
}

void ZVKCoordinatesHelper::setMeshSpritesCountInHorizontalDimension(std::uint64_t count)
{
    if (meshHorizontalCount.load() != count)
        meshHorizontalCount.store(count);
}

std::uint64_t ZVKCoordinatesHelper::meshSpritesCountInVerticalDimension()
{
    return meshVerticalCount.load();
}

void ZVKCoordinatesHelper::setMeshSpritesCountInVerticalDimension(std::uint64_t count)
{
    if (meshVerticalCount.load() != count)
        meshVerticalCount.store(count);
}

std::uint64_t ZVKCoordinatesHelper::meshSpritesCount()
{
    return meshSpritesCountInHorizontalDimension() * meshSpritesCountInVerticalDimension();
}

// The mesh writers emit six vertices a cell, two separate triangles, so the default 8 x 8 grid has
// 64 cells and 384 vertices. At 16 bytes a position that is 6144 bytes, and at 8 bytes a texture
// coordinate 3072.
std::uint64_t ZVKCoordinatesHelper::meshVerticesCount()
{
    return meshSpritesCount() * verticesCountInMeshSprite;
}
std::uint64_t ZVKCoordinatesHelper::meshVertexBufferSizeInBytes()
{
    return meshVerticesCount() * 16;
}
std::uint64_t ZVKCoordinatesHelper::meshTexCoordsBufferSizeInBytes()
{
    return meshVerticesCount() * 8;
}
std::uint64_t ZVKCoordinatesHelper::meshVerticesValuesCount()
{
    return meshVerticesCount() * 4;
}
std::uint64_t ZVKCoordinatesHelper::meshTexCoordsValuesCount()
{
    return meshVerticesCount() * 2;
}

// Maps the rectangle to clip space with y turned over. For 1920 x 1080 at the origin, x = 0 goes
// to -1 and x = 1920 to 1, while y = 0 goes to 1 and y = 1080 to -1. The translation sits in
// elements 12 and 13. A rectangle of zero width or height divides by zero, so callers must pass
// one with an area.
void ZVKCoordinatesHelper::projectionMatrixForOutputRect(Rect rect, float* m)
{
    if (!m)
        return;
    const float minX = float(rect.minX()), maxX = float(rect.maxX());
    const float minY = float(rect.minY()), maxY = float(rect.maxY());
    std::fill(m, m + 16, 0.0f);
    m[0] = 2.0f / (maxX - minX);
    m[5] = 2.0f / (minY - maxY);
    m[10] = 1.0f;
    m[12] = (minX + maxX) / (minX - maxX);
    m[13] = (maxY + minY) / (maxY - minY);
    m[15] = 1.0f;
}

void ZVKCoordinatesHelper::defaultIdentityOutputMatrix(float* m)
{
    if (!m)
        return;
    std::fill(m, m + 16, 0.0f);
    m[0] = m[5] = m[10] = m[15] = 1.0f;
}

void ZVKCoordinatesHelper::verticalFlipTranslationOutputMatrix(float* m)
{
    defaultIdentityOutputMatrix(m);
}

void ZVKCoordinatesHelper::perspectiveTransform3D(const platform::Transform3D& t, float* m)
{
    if (!m)
        return;
    // Taken row by row, which puts the translation m41, m42, m43 at indices 12 to 14, the same
    // place the other matrices here use.
    const double values[16] = { t.m11, t.m12, t.m13, t.m14, t.m21, t.m22, t.m23, t.m24, t.m31, t.m32, t.m33, t.m34,
        t.m41, t.m42, t.m43, t.m44 };
    for (int i = 0; i < 16; ++i)
        m[i] = float(values[i]);
}

void ZVKCoordinatesHelper::positionTranslationForViewFrame(Rect frame, Size dimensions, float* m)
{
    if (!m)
        return;
    defaultIdentityOutputMatrix(m);
    m[12] = float(frame.origin.x);
    // Turns a y measured from the top into one measured from the bottom: in a height of 1080, a
    // frame at y 100 and 200 high is moved to 1080 - 300 = 780.
    m[13] = float(dimensions.height - (frame.origin.y + frame.size.height));
}

void ZVKCoordinatesHelper::vertexCoordinatesOfRect(Rect rect, float* out)
{
    if (!out)
        return;
    writeVertex(out, 0, rect.minX(), rect.minY());
    writeVertex(out, 1, rect.maxX(), rect.minY());
    writeVertex(out, 2, rect.minX(), rect.maxY());
    writeVertex(out, 3, rect.maxX(), rect.maxY());
}

// The corners arrive clockwise but are stored in strip order, so bottomLeft is written before
// bottomRight. Keeping the clockwise order would make the strip's two triangles overlap.
void ZVKCoordinatesHelper::setupOutputVertices(
    float* out, Point topLeft, Point topRight, Point bottomRight, Point bottomLeft)
{
    if (!out)
        return;
    writeVertex(out, 0, topLeft.x, topLeft.y);
    writeVertex(out, 1, topRight.x, topRight.y);
    writeVertex(out, 2, bottomLeft.x, bottomLeft.y);
    writeVertex(out, 3, bottomRight.x, bottomRight.y);
}

// Positive offsets pull each corner inwards when y grows downwards: topRight (10, 5) takes a
// vertex at (100, 0) to (90, 5). The offsets add to what the array holds, so it must be filled
// first, and a second call shifts again.
void ZVKCoordinatesHelper::shiftOutputVertices(
    float* out, Point topLeft, Point topRight, Point bottomRight, Point bottomLeft)
{
    if (!out)
        return;
    auto shift = [out](std::size_t index, double dx, double dy) {
        out[index * 4] = float(out[index * 4] + dx);
        out[index * 4 + 1] = float(out[index * 4 + 1] + dy);
    };
    shift(0, topLeft.x, topLeft.y);
    shift(1, -topRight.x, topRight.y);
    shift(2, bottomLeft.x, -bottomLeft.y);
    shift(3, -bottomRight.x, -bottomRight.y);
}

// Spreads the grid over any four-cornered shape by interpolating down the left and right edges,
// then across between them. The horizontal count divides the top-to-bottom direction and the
// vertical count the left-to-right one. Cells are stored row by row, 24 floats each, so in an 8 x
// 8 grid cell (1, 2) starts at float 10 x 24 = 240. A count of zero writes nothing.
void ZVKCoordinatesHelper::setupMeshOutputVertices(float* out, Point tl, Point tr, Point br, Point bl)
{
    if (!out)
        return;
    const std::uint64_t nh = meshSpritesCountInHorizontalDimension();
    const std::uint64_t nv = meshSpritesCountInVerticalDimension();
    auto lerp = [](Point p, Point q, double t) { return Point { p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t }; };
    auto grid = [&](std::uint64_t i, std::uint64_t j) {
        const double ti = double(i) / double(nh);
        return lerp(lerp(tl, bl, ti), lerp(tr, br, ti), double(j) / double(nv));
    };
    for (std::uint64_t i = 0; i < nh; ++i) {
        for (std::uint64_t j = 0; j < nv; ++j) {
            float* cell = out + (i * nv + j) * 24;
            // The cell's two triangles share the diagonal from its top right to its bottom left.
            // textureCoordinatesForFullMeshTexture() lists its corners in this same order, and a
            // change to one needs the same change in the other.
            const Point cellPoints[6]
                = { grid(i, j), grid(i, j + 1), grid(i + 1, j), grid(i, j + 1), grid(i + 1, j), grid(i + 1, j + 1) };
            for (std::size_t k = 0; k < 6; ++k)
                writeVertex(cell, k, cellPoints[k].x, cellPoints[k].y);
        }
    }
}

// Expands four strip vertices (16 floats) to two separate triangles (24 floats), repeating
// vertices 1 and 2. The arrays must not overlap, as memcpy would then be undefined.
void ZVKCoordinatesHelper::convertSpriteCoordinatesFromTrianglesStrip(const float* strip, float* triangles)
{
    if (!strip || !triangles)
        return;
    static constexpr int order[6] = { 0, 1, 2, 2, 3, 1 };
    for (int k = 0; k < 6; ++k)
        std::memcpy(triangles + k * 4, strip + order[k] * 4, 4 * sizeof(float));
}

void ZVKCoordinatesHelper::convertTextureCoordinatesFromTrianglesStrip(const float* strip, float* triangles)
{
    if (!strip || !triangles)
        return;
    // Must equal the order used for the positions, or the corners would get each other's texture
    // coordinates.
    static constexpr int order[6] = { 0, 1, 2, 2, 3, 1 };
    for (int k = 0; k < 6; ++k)
        std::memcpy(triangles + k * 2, strip + order[k] * 2, 2 * sizeof(float));
}

void ZVKCoordinatesHelper::textureCoordinatesForFullTexture(float* out)
{
    textureCoordinatesForRelativeRect(Rect(0, 0, 1, 1), out);
}

void ZVKCoordinatesHelper::textureCoordinatesForRelativeRect(Rect rect, float* out)
{
    if (!out)
        return;
    writeTexCoord(out, 0, rect.minX(), rect.minY());
    writeTexCoord(out, 1, rect.maxX(), rect.minY());
    writeTexCoord(out, 2, rect.minX(), rect.maxY());
    writeTexCoord(out, 3, rect.maxX(), rect.maxY());
}

// Uses the mesh's cell layout: u follows the column j and v the row i, so texture and positions
// stay paired. Each cell takes 12 floats.
void ZVKCoordinatesHelper::textureCoordinatesForFullMeshTexture(float* out)
{
    if (!out)
        return;
    const std::uint64_t nh = meshSpritesCountInHorizontalDimension();
    const std::uint64_t nv = meshSpritesCountInVerticalDimension();
    for (std::uint64_t i = 0; i < nh; ++i) {
        for (std::uint64_t j = 0; j < nv; ++j) {
            float* cell = out + (i * nv + j) * 12;
            const double u0 = double(j) / double(nv), u1 = double(j + 1) / double(nv);
            const double v0 = double(i) / double(nh), v1 = double(i + 1) / double(nh);
            writeTexCoord(cell, 0, u0, v0);
            writeTexCoord(cell, 1, u1, v0);
            writeTexCoord(cell, 2, u0, v1);
            writeTexCoord(cell, 3, u1, v0);
            writeTexCoord(cell, 4, u0, v1);
            writeTexCoord(cell, 5, u1, v1);
        }
    }
}

// Turns one sprite description into four positions and four texture coordinates. The content mode
// first adjusts the target rectangle or the crop, then the rectangle is scaled into the viewport,
// and last the crop is carried into the stored bitmap's axes. If a needed size, rectangle or
// output pointer is missing, both arrays keep their old contents.
void ZVKCoordinatesHelper::spriteWithParameters(ZVKCoordinatesHelperSpriteParameters* p)
{
    if (!p || p->rectInOutput.isZero() || p->outputSizeInPixels.isZero() || p->bitmapCropRect.isZero()
        || p->bitmapSize.isZero() || !p->outputVertexes || !p->outputTexCoords)
        return;
    // The default is stored in the caller's parameters, so reusing them with another output size
    // keeps this viewport unless it is reset.
    if (p->outputViewport.isZero())
        p->outputViewport = Rect(0, 0, p->outputSizeInPixels.width, p->outputSizeInPixels.height);

    Rect rect = p->rectInOutput;
    Rect crop = p->bitmapCropRect;
    const ZVKBitmapOrientation orientation = p->bitmapOrientation;
    double eW = p->bitmapSize.width, eH = p->bitmapSize.height;
    // From here eW and eH are the bitmap's size as seen on screen, which is what the aspect ratios
    // need.
    if (isTurned(orientation))
        std::swap(eW, eH);
    const double x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    const double cx = crop.origin.x, cy = crop.origin.y, cw = crop.size.width, ch = crop.size.height;

    switch (p->bitmapContentMode) {
    case ZVKContentModeScaleToFill:
        break;
    // Keeps the target and narrows the crop. A full 1920 x 1080 bitmap in a 1080 x 1080 rectangle
    // gives a = 1.78 and r = 1, so it fills at 1920 x 1080 with fx = -420. The crop then runs from
    // 420 / 1920 = 0.21875 to 1500 / 1920 = 0.78125.
    case ZVKContentModeAspectFill: {
        const float a = float(cw * eW / (ch * eH));
        const float r = float(w / h);
        const double fillW = r > a ? w : h * a;
        const double fillH = r > a ? w / a : h;
        const double fx = x + (w - fillW) / 2, fy = y + (h - fillH) / 2;
        const float cx1 = float(cx + cw * (rect.minX() - fx) / fillW);
        const float cx2 = float(cx + cw * (rect.maxX() - fx) / fillW);
        const float cy1 = float(cy + ch * (rect.minY() - fy) / fillH);
        const float cy2 = float(cy + ch * (rect.maxY() - fy) / fillH);
        crop = Rect(cx1, cy1, cx2 - cx1, cy2 - cy1);
        break;
    }
    // Keeps the crop and shrinks the target. The scale comes from the whole bitmap, so a crop
    // makes the sprite smaller instead of enlarging what is left: 1920 x 1080 in 1080 x 1080 gives
    // s = 0.5625 and 1080 x 607.5, but with a crop half as wide only 540 x 607.5.
    case ZVKContentModeAspectFit: {
        const float s = std::min(float(w / eW), float(h / eH));
        rect = centred(Size { cw * eW * s, ch * eH * s }, rect);
        break;
    }
    // An unhandled mode collapses the quad to a single point at the viewport's origin, so nothing
    // is visible.
    default:
        rect = Rect();
        crop = Rect();
        break;
    }

    const Rect& vp = p->outputViewport;
    const double outW = p->outputSizeInPixels.width, outH = p->outputSizeInPixels.height;
    // Scales output pixels into the viewport: with an output 1920 wide and a viewport at 100, 960
    // wide, x = 480 lands on 100 + 240 = 340.
    auto X = [&](double v) { return vp.origin.x + vp.size.width * v / outW; };
    auto Y = [&](double v) { return vp.origin.y + vp.size.height * v / outH; };
    float* vertices = p->outputVertexes;
    writeVertex(vertices, 0, X(rect.minX()), Y(rect.minY()));
    writeVertex(vertices, 1, X(rect.maxX()), Y(rect.minY()));
    writeVertex(vertices, 2, X(rect.minX()), Y(rect.maxY()));
    writeVertex(vertices, 3, X(rect.maxX()), Y(rect.maxY()));

    // The crop is given in the picture as displayed, while texture coordinates address the stored
    // bitmap. The flips must come before the swap, since they act on the displayed axes. For
    // orientation 1, a crop of the left quarter (0, 0, 0.25, 1) becomes x = 0.75 and after the
    // swap (0, 0.75, 1, 0.25).
    double tx = crop.origin.x, ty = crop.origin.y, tw = crop.size.width, th = crop.size.height;
    if (orientation == 1 || orientation == 3)
        tx = 1 - (tx + tw);
    if (orientation == 2 || orientation == 3)
        ty = 1 - (ty + th);
    if (isTurned(orientation)) {
        std::swap(tx, ty);
        std::swap(tw, th);
    }
    const Rect texture(tx, ty, tw, th);
    double uLo = texture.minX(), uHi = texture.maxX(), vLo = texture.minY(), vHi = texture.maxY();
    // Reverses the range, so uLo can end up above uHi. It acts on the bitmap's own axis, which for
    // orientations 1 and 2 runs vertically on screen.
    if (p->bitmapMirrored) {
        uLo = 1 - uLo;
        uHi = 1 - uHi;
    }
    if (p->bitmapVerticallyFlipped) {
        vLo = 1 - vLo;
        vHi = 1 - vHi;
    }

    float* coords = p->outputTexCoords;
    auto put = [coords](Point tl, Point tr, Point bl, Point br) {
        writeTexCoord(coords, 0, tl.x, tl.y);
        writeTexCoord(coords, 1, tr.x, tr.y);
        writeTexCoord(coords, 2, bl.x, bl.y);
        writeTexCoord(coords, 3, br.x, br.y);
    };
    // Gives each screen corner its texture corner. Orientation 1 runs v backwards along the top
    // edge, 2 runs it forwards, and 3 is a half turn; other values are drawn upright.
    switch (orientation) {
    case 1:
        put({ uLo, vHi }, { uLo, vLo }, { uHi, vHi }, { uHi, vLo });
        break;
    case 2:
        put({ uHi, vLo }, { uHi, vHi }, { uLo, vLo }, { uLo, vHi });
        break;
    case 3:
        put({ uHi, vHi }, { uLo, vHi }, { uHi, vLo }, { uLo, vLo });
        break;
    default:
        put({ uLo, vLo }, { uHi, vLo }, { uLo, vHi }, { uHi, vHi });
        break;
    }
}

void ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(Rect rectInOutput, Size outputSizeInPixels,
    Rect outputViewport, ZVKContentMode bitmapContentMode, Rect bitmapCropRect, Size bitmapSize,
    ZVKBitmapOrientation bitmapOrientation, bool bitmapMirrored, bool bitmapVerticallyFlipped, float* outputVertexes,
    float* outputTextureCoordinates)
{
    if (!outputVertexes || !outputTextureCoordinates)
        return;
    // A local description, so the viewport default filled in later does not reach the caller.
    ZVKCoordinatesHelperSpriteParameters p;
    p.rectInOutput = rectInOutput;
    p.outputSizeInPixels = outputSizeInPixels;
    p.outputViewport = outputViewport;
    p.bitmapContentMode = bitmapContentMode;
    p.bitmapCropRect = bitmapCropRect;
    p.bitmapSize = bitmapSize;
    p.bitmapOrientation = bitmapOrientation;
    p.bitmapMirrored = bitmapMirrored;
    p.bitmapVerticallyFlipped = bitmapVerticallyFlipped;
    p.outputVertexes = outputVertexes;
    p.outputTexCoords = outputTextureCoordinates;
    spriteWithParameters(&p);
}

void ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(Rect rectInOutput, Size outputSizeInPixels,
    Rect outputViewport, ZVKContentMode bitmapContentMode, Rect bitmapCropRect, Size bitmapSize,
    ZVKBitmapOrientation bitmapOrientation, bool bitmapVerticallyFlipped, float* outputVertexes,
    float* outputTextureCoordinates)
{
    spriteWithRectInPixelsInOutput(rectInOutput, outputSizeInPixels, outputViewport, bitmapContentMode, bitmapCropRect,
        bitmapSize, bitmapOrientation, false, bitmapVerticallyFlipped, outputVertexes, outputTextureCoordinates);
}

// Tells which part of the output a sprite covers. Aspect fill covers the rectangle entirely,
// whatever the crop; in the other modes the crop is taken as fractions of the placed picture. An
// unhandled mode gives an empty rectangle at the origin.
Rect ZVKCoordinatesHelper::actualVisibleRectInOutput(
    Rect rect, ZVKContentMode bitmapContentMode, Rect crop, ZVKBitmapOrientation bitmapOrientation, Size bitmapSize)
{
    Rect f;
    switch (bitmapContentMode) {
    case ZVKContentModeAspectFill:
        return rect;
    case ZVKContentModeScaleToFill:
        f = rect;
        break;
    case ZVKContentModeAspectFit: {
        const double w = rect.size.width, h = rect.size.height;
        const double bw = bitmapSize.width, bh = bitmapSize.height;
        // Orientations 3 and 4 count as upright, others as turned, with the picture's ratio
        // inverted to match.
        const bool upright = bitmapOrientation == 3 || bitmapOrientation == 4;
        const float ratio = upright ? float(bw / bh) : float(bh / bw);
        const float rectRatio = upright ? float(w / h) : float(h / w);
        Size size;
        // The comparison gives a first guess and the inner test corrects it when it overshoots. A
        // turned 1920 x 1080 bitmap in 400 x 1000 has ratio 0.5625; the guess 562.5 x 1000 is too
        // wide, so it becomes 400 x 711.
        if (rectRatio >= ratio) {
            size = { h * ratio, h };
            if (size.width > w)
                size = { w, w / ratio };
        } else {
            size = { w, w / ratio };
            if (size.height > h)
                size = { h * ratio, h };
        }
        f = centred(size, rect);
        break;
    }
    default:
        break;
    }
    return Rect(f.origin.x + crop.origin.x * f.size.width, f.origin.y + crop.origin.y * f.size.height,
        crop.size.width * f.size.width, crop.size.height * f.size.height);
}

// Builds a quad in a space where y grows upwards, with dimensions giving its extent and pixelSize
// the shape used for aspect ratios. The order matters: fit, crop, transform, padding. The crop
// acts as a window on the output area, so it hides parts of the picture without moving or scaling
// it.
void ZVKCoordinatesHelper::spriteCoordinatesForRectWithRenderingDimensions(Size dimensions, Size pixelSize,
    const AffineTransform& transform, ZVKBitmapOrientation orientation, ZVKContentMode contentMode,
    bool verticallyFlipped, bool horizontallyFlipped, Size textureSize, Rect cropRect, EdgeInsets padding,
    float* outputVertices, float* outputTextureCoordinates)
{
    if (!outputVertices || !outputTextureCoordinates)
        return;
    double eW = textureSize.width, eH = textureSize.height;
    if (isTurned(orientation))
        std::swap(eW, eH);
    const double W = dimensions.width, H = dimensions.height;
    const double pw = pixelSize.width, ph = pixelSize.height;

    // A and B are the upper corners and C and D the lower ones, in strip order.
    Point A { 0, H }, B { W, H }, C { 0, 0 }, D { W, 0 };
    if (contentMode == ZVKContentModeAspectFit) {
        const float s = std::min(float(pw / eW), float(ph / eH));
        // Each side moves in by the whole leftover, which keeps the bitmap's shape when dimensions
        // is twice pixelSize. For 200 x 200 against 100 x 100 and a 2:1 bitmap, dy is 50 and the
        // quad becomes 200 x 100.
        const double dx = pw - eW * s, dy = ph - eH * s;
        A = { A.x + dx, A.y - dy };
        B = { B.x - dx, B.y - dy };
        C = { C.x + dx, C.y + dy };
        D = { D.x - dx, D.y + dy };
    }

    Rect R(0, 0, 1, 1);
    if (cropRect != Rect(0, 0, 1, 1)) {
        const double cx = cropRect.origin.x, cw = cropRect.size.width, ch = cropRect.size.height;
        // The two inversions cancel, so the crop's y counts from the bottom: bottom is H times y,
        // top is H times (y + height).
        const double cyFlipped = 1 - (cropRect.origin.y + ch);
        const double left = W * cx, right = W * (cx + cw);
        const double top = H * (1 - cyFlipped), bottom = H * (1 - cyFlipped - ch);
        // The old corners are kept because the later clamps and the fractions in R still need
        // them.
        const Point oldA = A, oldB = B, oldC = C, oldD = D;
        // Clamps the quad to the window without letting corners cross: the right side is held at
        // or beyond the new A.x and the lower side at or below the new upper one, so A must be
        // settled first. A window that misses the picture leaves a quad of zero area.
        A.x = std::min(std::max(oldA.x, left), oldB.x);
        A.y = std::max(std::min(oldA.y, top), oldC.y);
        B.x = std::max(std::min(oldB.x, right), A.x);
        B.y = std::max(std::min(oldB.y, top), oldB.y + (oldC.y - oldA.y));
        C.x = std::min(std::max(oldC.x, left), oldC.x + (oldB.x - oldA.x));
        C.y = std::min(std::max(oldC.y, bottom), A.y);
        D.x = std::max(std::min(oldD.x, right), A.x);
        D.y = std::min(std::max(oldD.y, bottom), B.y);
        const double a = (A.x - oldA.x) / (oldB.x - oldA.x);
        const double b = (A.y - oldA.y) / (oldC.y - oldA.y);
        const double wf = (B.x - A.x) / (oldB.x - oldA.x);
        const double hf = (C.y - A.y) / (oldC.y - oldA.y);
        // R is the part of the quad still visible, as fractions with y from the bottom. For W =
        // 200, H = 100 and crop (0.25, 0, 0.5, 0.5), A is (50, 50) and D is (150, 0), which gives
        // R = (0.25, 0, 0.5, 0.5).
        R = Rect(a, 1 - (b + hf), wf, hf);
    }

    // Only now, because the clamps and fractions above assume sides parallel to the axes.
    A = transform.apply(A);
    B = transform.apply(B);
    C = transform.apply(C);
    D = transform.apply(D);
    // Padding is added after the transform, so it is neither rotated nor scaled. Texture
    // coordinates ignore it, so the picture stretches with the quad.
    writeVertex(outputVertices, 0, A.x - padding.left, A.y + padding.bottom);
    writeVertex(outputVertices, 1, B.x + padding.right, B.y + padding.bottom);
    writeVertex(outputVertices, 2, C.x - padding.left, C.y - padding.top);
    writeVertex(outputVertices, 3, D.x + padding.right, D.y - padding.top);

    double uLo = 0, uHi = 1, vLo = 0, vHi = 1;
    // Fill leaves the quad alone and narrows the texture range. A 200 x 100 bitmap in 100 x 100
    // fills at 200 x 100 with fx = -50, so u runs from 0.25 to 0.75.
    if (contentMode == ZVKContentModeAspectFill) {
        const float ra = float(pw / ph);
        const float ta = float(eW / eH);
        const double fillW = ra > ta ? pw : ph * ta;
        const double fillH = ra > ta ? pw / ta : ph;
        const double fx = (pw - fillW) / 2, fy = (ph - fillH) / 2;
        uLo = -fx / fillW;
        uHi = (pw - fx) / fillW;
        vLo = -fy / fillH;
        vHi = (ph - fy) / fillH;
    }
    // Takes the visible part within that range: u from 0.25 to 0.75 with R from 0.25 to 0.75
    // leaves 0.375 to 0.625.
    const double u0 = uLo + (uHi - uLo) * R.minX(), u1 = uLo + (uHi - uLo) * R.maxX();
    const double v0 = vLo + (vHi - vLo) * R.minY(), v1 = vLo + (vHi - vLo) * R.maxY();
    uLo = horizontallyFlipped ? 1 - u0 : u0;
    uHi = horizontallyFlipped ? 1 - u1 : u1;
    vLo = verticallyFlipped ? 1 - v0 : v0;
    vHi = verticallyFlipped ? 1 - v1 : v1;

    float* t = outputTextureCoordinates;
    auto put = [t](Point a, Point b, Point c, Point d) {
        writeTexCoord(t, 0, a.x, a.y);
        writeTexCoord(t, 1, b.x, b.y);
        writeTexCoord(t, 2, c.x, c.y);
        writeTexCoord(t, 3, d.x, d.y);
    };
    // Here 4 is the upright case, and the upper corners take vHi because y grows upwards. Outside
    // 1 to 4 the positions are written but the texture coordinates stay as they were.
    switch (orientation) {
    case 1:
        put({ uHi, vHi }, { uHi, vLo }, { uLo, vHi }, { uLo, vLo });
        break;
    case 2:
        put({ uLo, vLo }, { uLo, vHi }, { uHi, vLo }, { uHi, vHi });
        break;
    case 3:
        put({ uHi, vLo }, { uLo, vLo }, { uHi, vHi }, { uLo, vHi });
        break;
    case 4:
        put({ uLo, vHi }, { uHi, vHi }, { uLo, vLo }, { uHi, vLo });
        break;
    default:
        break;
    }
}

void ZVKCoordinatesHelper::spriteCoordinatesForRectWithRenderingDimensions(Size dimensions, Size pixelSize,
    const AffineTransform& transform, ZVKBitmapOrientation orientation, ZVKContentMode contentMode,
    bool verticallyFlipped, bool horizontallyFlipped, Size textureSize, Rect cropRect, float* outputVertices,
    float* outputTextureCoordinates)
{
    spriteCoordinatesForRectWithRenderingDimensions(dimensions, pixelSize, transform, orientation, contentMode,
        verticallyFlipped, horizontallyFlipped, textureSize, cropRect, EdgeInsets {}, outputVertices,
        outputTextureCoordinates);
}
