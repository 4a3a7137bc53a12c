/*
 * Describes how a bitmap's size, crop, orientation and content mode become the vertices and
 * texture coordinates of a quad, along with matrices and regular meshes of quads. The helper has
 * static members only, and coordinates and matrices go into buffers that the caller sizes from the
 * constants and count functions. The main placement takes its inputs as a parameter object or as
 * separate arguments. The mesh resolution is shared state, so it must not change between sizing a
 * mesh buffer and filling it.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <memory>

using ZVKContentMode = std::uint64_t;
// The numbering differs from UIKit's UIViewContentMode, where 1 is aspect fit and 2 is aspect
// fill. The alias is a plain integer, so an unmapped value from there compiles.
inline constexpr ZVKContentMode ZVKContentModeScaleToFill = 0;
inline constexpr ZVKContentMode ZVKContentModeAspectFill = 1;
inline constexpr ZVKContentMode ZVKContentModeAspectFit = 2;

// Orientation codes: 1 turned by 90°, 2 by −90°, 3 by 180°, 4 upright.
using ZVKBitmapOrientation = std::int64_t;

// Inputs of the main placement. The two pointers name caller memory of 16 and 8 floats.
class ZVK_EXPORT ZVKCoordinatesHelperSpriteParameters {
public:
    static std::shared_ptr<ZVKCoordinatesHelperSpriteParameters> create();

    platform::Rect rectInOutput;
    platform::Size outputSizeInPixels;
    platform::Rect outputViewport;
    ZVKContentMode bitmapContentMode = ZVKContentModeAspectFill;
    platform::Rect bitmapCropRect { 0, 0, 1, 1 };
    platform::Size bitmapSize;
    // Starts at 4 because upright is not zero here. Codes 1 and 2 exchange the sides, so a 1920 ×
    // 1080 bitmap appears as 1080 × 1920.
    ZVKBitmapOrientation bitmapOrientation = 4;
    bool bitmapMirrored = false;
    bool bitmapVerticallyFlipped = false;
    // Both pointers start null and no destructor is declared, so the buffers stay the caller's to
    // free and must outlive the call that fills them.
    float* outputVertexes = nullptr;
    float* outputTexCoords = nullptr;
};

// Vertex positions, texture coordinates and matrices of sprites (textured quads drawn as a strip
// of four vertices: top-left, top-right, bottom-left, bottom-right) and of meshes of such cells.
// Everything is written into caller memory as 32-bit floats; matrices are column by column.
class ZVK_EXPORT ZVKCoordinatesHelper {
public:
    ZVKCoordinatesHelper() = delete;

    static constexpr std::uint64_t spriteVerticesCount = 4;
    // GL numbers its primitives differently (GL_TRIANGLE_STRIP is 5 and 4 is GL_TRIANGLES), so
    // this value needs translating before a GL draw call.
    static constexpr std::uint64_t spritePrimitiveType = 4; // triangle strip
    static constexpr std::uint64_t valuesPerVertex = 4;
    static constexpr std::uint64_t valuesPerTexCoord = 2;
    // The last factor is the size of a 32-bit float: 4 × 4 × 4 = 64 bytes here and 4 × 2 × 4 = 32
    // for the texture coordinates.
    static constexpr std::uint64_t spriteVertexBufferSizeInBytes = spriteVerticesCount * valuesPerVertex * 4;
    static constexpr std::uint64_t spriteTexCoordsBufferSizeInBytes = spriteVerticesCount * valuesPerTexCoord * 4;
    static constexpr std::uint64_t verticesCountInMeshPrimitive = 3;
    static constexpr std::uint64_t primitivesCountInMeshSprite = 2;
    static constexpr std::uint64_t verticesCountInMeshSprite = 6;
    static constexpr std::uint64_t meshPrimitiveType = 3; // triangle list

    // Process-wide mesh resolution, 8 × 8 initially.
    static std::uint64_t meshSpritesCountInHorizontalDimension();
    // Buffers sized before a change keep their old length. At 8 × 8 the constants above give 64 ×
    // 6 = 384 vertices, hence 1536 vertex values (6144 bytes) and 768 texture values (3072 bytes).
    static void setMeshSpritesCountInHorizontalDimension(std::uint64_t count);
    static std::uint64_t meshSpritesCountInVerticalDimension();
    static void setMeshSpritesCountInVerticalDimension(std::uint64_t count);
    static std::uint64_t meshSpritesCount();
    static std::uint64_t meshVerticesCount();
    static std::uint64_t meshVertexBufferSizeInBytes();
    static std::uint64_t meshTexCoordsBufferSizeInBytes();
    static std::uint64_t meshVerticesValuesCount();
    static std::uint64_t meshTexCoordsValuesCount();

    // Matrices (16 floats).
    static void projectionMatrixForOutputRect(platform::Rect rect, float* outputMatrix);
    static void defaultIdentityOutputMatrix(float* outputMatrix);
    static void verticalFlipTranslationOutputMatrix(float* outputMatrix);
    static void perspectiveTransform3D(const platform::Transform3D& transform, float* outputMatrix);
    static void positionTranslationForViewFrame(platform::Rect frame, platform::Size dimensions, float* outputMatrix);

    // Vertices (16 floats; mesh forms take the whole mesh).
    static void vertexCoordinatesOfRect(platform::Rect rect, float* outputVertices);
    // The corners are passed clockwise, while the strip stores bottom-left before bottom-right, so
    // the last two arguments are swapped relative to the buffer.
    static void setupOutputVertices(float* outputVertices, platform::Point topLeft, platform::Point topRight,
        platform::Point bottomRight, platform::Point bottomLeft);
    static void shiftOutputVertices(float* outputVertices, platform::Point topLeft, platform::Point topRight,
        platform::Point bottomRight, platform::Point bottomLeft);
    static void setupMeshOutputVertices(float* outputVertices, platform::Point topLeft, platform::Point topRight,
        platform::Point bottomRight, platform::Point bottomLeft);
    // Separate triangles repeat the two corners that the strip shares, so 16 floats in become 6 ×
    // 4 = 24 out; for texture coordinates 8 become 12.
    static void convertSpriteCoordinatesFromTrianglesStrip(const float* strip, float* triangles);
    static void convertTextureCoordinatesFromTrianglesStrip(const float* strip, float* triangles);

    // Texture coordinates (8 floats; the mesh form takes the whole mesh).
    static void textureCoordinatesForFullTexture(float* outputTextureCoordinates);
    static void textureCoordinatesForRelativeRect(platform::Rect rect, float* outputTextureCoordinates);
    static void textureCoordinatesForFullMeshTexture(float* outputTextureCoordinates);

    // Placement of a bitmap in a rectangle of the output.
    static void spriteWithParameters(ZVKCoordinatesHelperSpriteParameters* parameters);
    static void spriteWithRectInPixelsInOutput(platform::Rect rectInOutput, platform::Size outputSizeInPixels,
        platform::Rect outputViewport, ZVKContentMode bitmapContentMode, platform::Rect bitmapCropRect,
        platform::Size bitmapSize, ZVKBitmapOrientation bitmapOrientation, bool bitmapMirrored,
        bool bitmapVerticallyFlipped, float* outputVertexes, float* outputTextureCoordinates);
    // The single flag here is the vertical flip. Dropping the second flag from the longer call
    // still compiles, and its mirror flag is then taken as the flip.
    static void spriteWithRectInPixelsInOutput(platform::Rect rectInOutput, platform::Size outputSizeInPixels,
        platform::Rect outputViewport, ZVKContentMode bitmapContentMode, platform::Rect bitmapCropRect,
        platform::Size bitmapSize, ZVKBitmapOrientation bitmapOrientation, bool bitmapVerticallyFlipped,
        float* outputVertexes, float* outputTextureCoordinates);
    static platform::Rect actualVisibleRectInOutput(platform::Rect rect, ZVKContentMode bitmapContentMode,
        platform::Rect bitmapCropRect, ZVKBitmapOrientation bitmapOrientation, platform::Size bitmapSize);

    // Placement used by renderable views (vertices A, B, C, D from (0, H) … (W, 0)).
    static void spriteCoordinatesForRectWithRenderingDimensions(platform::Size renderingDimensions,
        platform::Size pixelSize, const platform::AffineTransform& transform, ZVKBitmapOrientation orientation,
        ZVKContentMode contentMode, bool verticallyFlipped, bool horizontallyFlipped, platform::Size textureSize,
        platform::Rect cropRect, platform::EdgeInsets renderablePadding, float* outputVertices,
        float* outputTextureCoordinates);
    // Takes no padding. The vertical flip precedes the horizontal one, whereas
    // spriteWithRectInPixelsInOutput takes the mirror flag first; a swapped pair of bools compiles
    // unnoticed.
    static void spriteCoordinatesForRectWithRenderingDimensions(platform::Size renderingDimensions,
        platform::Size pixelSize, const platform::AffineTransform& transform, ZVKBitmapOrientation orientation,
        ZVKContentMode contentMode, bool verticallyFlipped, bool horizontallyFlipped, platform::Size textureSize,
        platform::Rect cropRect, float* outputVertices, float* outputTextureCoordinates);
};
