#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"
#include "platform/core/geometry/Geometry.h"

#include <memory>

// Cuts a rectangle out of a BGRA pixel buffer into a new one on the GPU, synchronously.
class ZVK_EXPORT ZVKPixelBufferCropper {
public:
    ZVKPixelBufferCropper();
    ~ZVKPixelBufferCropper();
    ZVKPixelBufferCropper(const ZVKPixelBufferCropper&) = delete;
    ZVKPixelBufferCropper& operator=(const ZVKPixelBufferCropper&) = delete;

    // A new buffer owned by the caller, or null.
    PixelBufferRef createCroppedFrameFrom(platform::PixelBuffer* source);

    // Relative to the source (0 to 1), origin at the top unless `useBottomOriginForCropRect`.
    platform::Rect cropRect() const { return m_cropRect; }
    void setCropRect(platform::Rect rect) { m_cropRect = rect; }
    // The output size in pixels; zero derives it from the crop rectangle.
    platform::Size cropSize() const { return m_cropSize; }
    void setCropSize(platform::Size size) { m_cropSize = size; }
    bool useBottomOriginForCropRect() const { return m_useBottomOriginForCropRect; }
    void setUseBottomOriginForCropRect(bool bottom) { m_useBottomOriginForCropRect = bottom; }

private:
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRendererCroppedPreview;
    ZVKGpuBufferRef m_croppedPreviewProjectionMatrix;
    ZVKMetalTextureCacheRef m_texturesCache;
    std::shared_ptr<ZVKMetalBuffersCache> m_metalBuffersCache;
    bool m_useBottomOriginForCropRect = false;
    platform::Size m_cropSize;
    platform::Rect m_cropRect { 0, 0, 1, 1 };
};
