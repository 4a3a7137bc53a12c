#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Primitive kinds of a draw.
inline constexpr std::uint64_t ZVKPrimitiveTypePoint = 0;
inline constexpr std::uint64_t ZVKPrimitiveTypeLine = 1;
inline constexpr std::uint64_t ZVKPrimitiveTypeLineStrip = 2;
inline constexpr std::uint64_t ZVKPrimitiveTypeTriangle = 3;
inline constexpr std::uint64_t ZVKPrimitiveTypeTriangleStrip = 4;

// Bindings of one draw, applied when it is drawn: vertex buffer 0 is the projection, 1-3 the
// vertex streams (positions, texture coordinates, opacities), 4 and up uniforms at that
// location; fragment buffer i is shader storage block i; fragment texture i is unit i.
class ZVK_EXPORT ZVKRenderCommandEncoder {
public:
    void setRenderPipelineState(ZVKRenderPipelineStateRef state) { m_state = std::move(state); }
    // A vertex stream's stride in bytes is derived from its length and the vertex count unless
    // given: a buffer with room for more vertices than a draw uses needs its stride.
    void setVertexBuffer(ZVKGpuBufferRef buffer, std::size_t offset, std::uint64_t index, std::size_t stride = 0);
    void setVertexBytes(const void* bytes, std::size_t length, std::uint64_t index);
    void setFragmentBuffer(ZVKGpuBufferRef buffer, std::size_t offset, std::uint64_t index);
    void setFragmentBytes(const void* bytes, std::size_t length, std::uint64_t index);
    void setFragmentTexture(ZVKTextureRef texture, std::uint64_t index);
    void setFragmentSamplerState(ZVKSamplerStateRef sampler, std::uint64_t index);
    std::size_t fragmentBuffersCount() const { return m_fragment.size(); }

private:
    friend class ZVKMetalTextureRenderer;
    static constexpr std::size_t kMaxTextures = 8;
    ZVKRenderPipelineStateRef m_state;
    std::map<std::uint64_t, std::vector<unsigned char>> m_vertex;
    std::map<std::uint64_t, std::size_t> m_vertexStrides;
    std::map<std::uint64_t, std::vector<unsigned char>> m_fragment;
    std::array<ZVKTextureRef, kMaxTextures> m_textures {};
    std::array<ZVKSamplerStateRef, kMaxTextures> m_samplers {};
};

// A presentable target: a texture and what to do with it once a pass has finished.
class ZVK_EXPORT ZVKDrawable {
public:
    ZVKDrawable(ZVKTextureRef texture, std::function<void(const ZVKTextureRef&)> present)
        : m_texture(std::move(texture))
        , m_present(std::move(present))
    {
    }
    const ZVKTextureRef& texture() const { return m_texture; }
    void present()
    {
        if (m_present)
            m_present(m_texture);
    }

private:
    ZVKTextureRef m_texture;
    std::function<void(const ZVKTextureRef&)> m_present;
};
using ZVKDrawableRef = std::shared_ptr<ZVKDrawable>;

// Draws textured sprites with a pipeline state into one target per pass: a new BGRA pixel
// buffer (kind 1; kind 3 through a 4x multisample texture) or a drawable (kind 2). Used only
// on the video-processing queue, except the input slots.
class ZVK_EXPORT ZVKMetalTextureRenderer {
public:
    static constexpr std::int32_t kTargetNone = 0;
    static constexpr std::int32_t kTargetPixelBuffer = 1;
    static constexpr std::int32_t kTargetDrawable = 2;
    static constexpr std::int32_t kTargetMultisamplePixelBuffer = 3;

    static std::shared_ptr<ZVKMetalTextureRenderer> create();
    ~ZVKMetalTextureRenderer();
    ZVKMetalTextureRenderer(const ZVKMetalTextureRenderer&) = delete;
    ZVKMetalTextureRenderer& operator=(const ZVKMetalTextureRenderer&) = delete;

    bool configureWithOutputImageSize(platform::Size size, const ZVKPixelBufferAttributes& attributes,
        ZVKMetalTextureCacheRef texturesCache, bool useMultisampleTexture = false);
    bool configureWithDrawable(ZVKDrawableRef drawable, float contentScaleFactor);
    // The next pass draws into a texture the caller owns, placed in its pixels. With
    // `keepsContent` the pass starts from what the texture holds instead of clearing it.
    bool configureWithTargetTexture(ZVKTextureRef texture, bool keepsContent);
    bool startRendering();

    void setInputTexture(ZVKTextureRef texture, std::uint64_t index);
    void setInputTexturesCount(std::uint64_t count);
    std::uint64_t inputTexturesCount();
    ZVKTextureRef inputTexture(std::uint64_t index);

    void renderBackgroundColor();
    void renderSpriteWithPrimitivesOfType(std::uint64_t primitiveType, std::uint64_t startVertex,
        std::uint64_t verticesCount, ZVKGpuBufferRef verticesBuffer, ZVKGpuBufferRef textureCoordinatesBuffer,
        ZVKGpuBufferRef opacityBuffer, std::function<void(ZVKRenderCommandEncoder&)> renderCustomizationHandler,
        std::function<void()> renderCompletionHandler);
    void renderSpriteWithPrimitivesOfType(std::uint64_t primitiveType, std::uint64_t startVertex,
        std::uint64_t verticesCount, ZVKGpuBufferRef verticesBuffer, ZVKGpuBufferRef textureCoordinatesBuffer,
        std::function<void(ZVKRenderCommandEncoder&)> renderCustomizationHandler,
        std::function<void()> renderCompletionHandler);
    void completeRenderingWithHandler(std::function<void()> handler, bool waitForCompletion);
    // Fast path for an opaque layer that covers the whole target 1:1: a copy instead of a clear
    // and a blended draw (same pixels). False when the sizes differ or no pass is running.
    bool renderOpaqueCopyOfTexture(const ZVKTextureRef& texture);

    ZVKTextureRef targetTextureForRendering() const;
    platform::Size outputSize() const { return m_outputImageSize; }
    std::int32_t outputTextureSource() const { return m_outputTextureSource; }
    ZVKTextureRef outputTexture() const { return m_outputTexture; }
    // Valid until the next pass starts; its bytes are there once the pass has completed.
    platform::PixelBuffer* outputPixelBuffer() const { return m_outputPixelBuffer.get(); }
    bool renderingStarted() const { return m_renderingStarted; }
    // Whether the running pass has drawn (or copied) into its target yet.
    bool rendererOutputIsDirty() const { return m_rendererOutputIsDirty; }
    const ZVKCommandBufferRef& renderCommandsBuffer() const { return m_commandBuffer; }

    ZVKRenderPipelineStateRef renderPipelineState() const { return m_renderPipelineState; }
    void setRenderPipelineState(ZVKRenderPipelineStateRef state) { m_renderPipelineState = std::move(state); }
    std::shared_ptr<ZVKColor> backgroundColor() const;
    void setBackgroundColor(std::shared_ptr<ZVKColor> color);
    const ZVKGpuBufferRef& projectionMatrix() const { return m_projectionMatrix; }
    void setProjectionMatrix(ZVKGpuBufferRef matrix) { m_projectionMatrix = std::move(matrix); }
    void setRenderCustomizationBlock(std::function<void(ZVKRenderCommandEncoder&)> block)
    {
        m_renderCustomizationBlock = std::move(block);
    }
    const ZVKMetalTextureCacheRef& texturesCache() const { return m_texturesCache; }

    // Whether completed passes copy the output into the pixel buffer's memory (on by default;
    // consumers that only sample `outputTexture` turn it off).
    void setReadsBackOutput(bool readsBack) { m_readsBackOutput = readsBack; }
    // Passes refused because every output buffer was still held downstream.
    std::uint64_t droppedPassesCount() const { return m_droppedPasses; }

private:
    ZVKMetalTextureRenderer() = default;
    void releaseOutput();
    void bindTarget(const ZVKTextureRef& texture);
    void draw(ZVKRenderCommandEncoder& encoder, std::uint64_t primitiveType, std::uint64_t startVertex,
        std::uint64_t verticesCount);

    ZVKPixelBufferAttributes m_pixelBufferAttributes;
    ZVKDrawableRef m_externalDrawable;
    ZVKGpuBufferRef m_defaultOpacityBuffer;
    ZVKCommandBufferRef m_commandBuffer;
    platform::Size m_outputImageSize;
    std::mutex m_inputTexturesLock;
    std::vector<ZVKTextureRef> m_inputTextures;
    bool m_rendererOutputIsDirty = false;
    bool m_renderingStarted = false;
    std::int32_t m_outputTextureSource = kTargetNone;
    bool m_keepsTargetContent = false;
    ZVKTextureRef m_outputTexture;
    PixelBufferRef m_outputPixelBuffer;
    ZVKRenderPipelineStateRef m_renderPipelineState;
    mutable std::mutex m_colorLock;
    std::shared_ptr<ZVKColor> m_backgroundColor;
    ZVKGpuBufferRef m_projectionMatrix;
    std::function<void(ZVKRenderCommandEncoder&)> m_renderCustomizationBlock;
    ZVKMetalTextureCacheRef m_texturesCache;

    std::shared_ptr<ZVKPixelBufferPool> m_outputPool;
    std::map<const platform::PixelBuffer*, ZVKTextureRef> m_outputTextures;
    ZVKTextureRef m_multisampleTexture;
    std::uint32_t m_framebuffer = 0;
    std::uint32_t m_resolveFramebuffer = 0;
    std::uint32_t m_streamBuffer = 0;
    std::uint32_t m_parameterBuffer = 0;
    bool m_readsBackOutput = true;
    std::uint64_t m_droppedPasses = 0;
};
