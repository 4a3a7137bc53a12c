#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <QImage>

// Images, textures and pixel buffers into one another; copies and mipmaps. Synchronous, from
// any thread (the GL work runs on the video-processing queue).
class ZVK_EXPORT ZVKTextureLoader {
public:
    ZVKTextureLoader() = delete;

    static ZVKTextureRef textureFromImage(const QImage& image, bool useMipmapping = false);
    // Premultiplied ARGB32 (BGRA bytes); null for textures of another format.
    static QImage imageFromTexture(const ZVKTextureRef& texture);
    static PixelBufferRef createPixelBufferFromTexture(const ZVKTextureRef& texture);
    static bool makeMipmapLevelsForTexture(const ZVKTextureRef& texture);
    static ZVKTextureRef mipmappedTextureFromTexture(const ZVKTextureRef& texture);
    static ZVKTextureRef copiedTextureFromTexture(const ZVKTextureRef& texture);

    // max(ceil(log2 width), ceil(log2 height)), at least 1.
    static int mipmapLevelCountForSize(int width, int height);
    static ZVKTextureRef _textureWithPixelFormat(
        std::uint64_t pixelFormat, int width, int height, bool mipmapped, bool onlyForGPU);
    static void _copyFromTexture(const ZVKTextureRef& source, const ZVKTextureRef& destination);
};
