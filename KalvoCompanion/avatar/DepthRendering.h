#pragma once

// What the avatar player relies on of depth rendering: the 3D display code implements these
// types; the player only hands frames over and draws what comes back.

#include "platform/media/PixelBuffer.h"

#include <QImage>
#include <QRectF>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// A texture of the depth renderer; opaque to the player.
class DepthTexture {
public:
    virtual ~DepthTexture() = default;
};
using DepthTextureRef = std::shared_ptr<DepthTexture>;

enum class DepthTexturePixelFormat { r8Unorm, bgra8Unorm };

// Turns pixel buffers into textures of the renderer.
class DepthTextureCache {
public:
    virtual ~DepthTextureCache() = default;
    // Plane 0 of the buffer as a texture of `format`; nothing when that fails.
    virtual DepthTextureRef makeTexture(const platform::PixelBufferRef& buffer, DepthTexturePixelFormat format) = 0;
};

// A batch of rendering passes; they take effect on commit().
class DepthCommandBuffer {
public:
    virtual ~DepthCommandBuffer() = default;
    virtual void commit() = 0;
};

class DepthCommandQueue {
public:
    virtual ~DepthCommandQueue() = default;
    // Nothing when no buffer can be made.
    virtual std::unique_ptr<DepthCommandBuffer> makeCommandBuffer() = 0;
};

// Where the output pass draws: an image of `size` pixels handed to `present` once rendered (the
// player shows it in its image view).
struct DepthRenderPassDescriptor {
    QSize size;
    std::function<void(const QImage&)> present;
};

// One processed camera frame.
struct PersonFrame {
    virtual ~PersonFrame() = default;
    platform::PixelBufferRef segmentationMask; // one 8-bit component, or none
    DepthTextureRef segmentationMaskTexture; // set by the receiver
};
using PersonFrameRef = std::shared_ptr<PersonFrame>;

class CameraProcessingPipelineDelegate {
public:
    virtual ~CameraProcessingPipelineDelegate() = default;
    // Main thread.
    virtual void didProcess(const PersonFrameRef& frame) = 0;
};

class CameraProcessingPipeline {
public:
    virtual ~CameraProcessingPipeline() = default;
    // Main thread. Not owned: a delegate clears itself before it goes away.
    CameraProcessingPipelineDelegate* delegate = nullptr;
    // Any thread. Ignored while a previous frame is in progress; the result reaches the delegate
    // on the main thread. `faceRect` is normalised, origin top left.
    virtual void process(const platform::PixelBufferRef& frame, const std::optional<QRectF>& faceRect) = 0;
    // Any thread. Marks the current frame cancelled unless it already failed or was cancelled.
    virtual void cancelCurrentFrame() = 0;
};

// The multi-view scene: one render target per virtual camera.
class HoloPersonScene {
public:
    virtual ~HoloPersonScene() = default;
    std::vector<DepthTextureRef> renderTargetTextures;
    std::shared_ptr<DepthTextureCache> textureCache; // present once the scene is built
    PersonFrameRef currentFrame; // the frame drawn; none until the first arrives
    virtual void setCamerasSpacing(double spacing) = 0;
    // One pass per render target, each clearing colour and depth and drawing for its camera.
    virtual void render(DepthCommandBuffer& commandBuffer) = 0;
};

class HoloOutputRenderer {
public:
    virtual ~HoloOutputRenderer() = default;
    DepthRenderPassDescriptor renderPassDescriptor;
    // Draws the camera textures into renderPassDescriptor: the image for the 3D display.
    virtual void render(DepthCommandBuffer& commandBuffer, const std::vector<DepthTextureRef>& textures) = 0;
};

// The depth-rendering set of one view.
struct DepthPipeline {
    std::shared_ptr<HoloPersonScene> multiViewScene;
    std::shared_ptr<HoloOutputRenderer> outputRenderer;
    std::shared_ptr<CameraProcessingPipeline> cameraProcessingPipeline;
    std::shared_ptr<DepthCommandQueue> commandQueue;
    std::optional<double> camerasSpacing; // last spacing copied into the scene
};

// Builds depth pipelines for views; shared by the views of the 3D display.
class DepthPipelineBuilder {
public:
    virtual ~DepthPipelineBuilder() = default;
    virtual void cancel() = 0;
};

// A pixel buffer of the image's size in `pixelFormat` (PixelFormat::bgra32, or
// PixelFormat::oneComponent8 for gray) holding the image; nothing on failure.
platform::PixelBufferRef makePixelBuffer(const QImage& image, uint32_t pixelFormat);
// Plane 0 of the buffer as a texture through the cache; nothing when that fails.
DepthTextureRef makeTexture(
    const platform::PixelBufferRef& buffer, DepthTexturePixelFormat format, DepthTextureCache* textureCache);

} // namespace kalvo
