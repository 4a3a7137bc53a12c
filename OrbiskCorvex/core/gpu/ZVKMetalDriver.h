#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace platform {
class SerialQueue;
}

class ZVKPipelineStateGenerator;

// A batch of GL work ended by a fence. Completion handlers run on the video-processing queue
// once the fence has signalled: in `waitUntilCompleted`, or in a task queued at commit.
class ZVK_EXPORT ZVKCommandBuffer : public std::enable_shared_from_this<ZVKCommandBuffer> {
public:
    ~ZVKCommandBuffer();
    static std::shared_ptr<ZVKCommandBuffer> create();
    void addCompletedHandler(std::function<void()> handler);
    // Runs before the handlers added so far (a readback their users rely on).
    void prependCompletedHandler(std::function<void()> handler);
    void commit();
    void waitUntilCompleted();
    bool isCompleted() const { return m_completed; }

private:
    ZVKCommandBuffer() = default;
    void complete();
    std::vector<std::function<void()>> m_handlers;
    void* m_fence = nullptr;
    bool m_committed = false;
    bool m_completed = false;
};
using ZVKCommandBufferRef = std::shared_ptr<ZVKCommandBuffer>;

// The engine's one GL 4.5 core context, current only on the serial video-processing thread,
// with its shader libraries, samplers and pipeline states.
class ZVK_EXPORT ZVKMetalDriver {
public:
    // The process-wide driver; null for the whole process when EGL, GL 4.5 or a shader fails.
    static ZVKMetalDriver* sharedDriver();
    static bool platformSupportsMetalRendering();

    ZVKMetalDriver(const ZVKMetalDriver&) = delete;
    ZVKMetalDriver& operator=(const ZVKMetalDriver&) = delete;

    // Both run inline when the caller already runs on the video-processing queue.
    void runSynchronouslyOnVideoProcessingQueue(const std::function<void()>& work);
    void runAsynchronouslyOnVideoProcessingQueue(std::function<void()> work);
    bool isOnVideoProcessingQueue() const;
    // Inline on the video-processing queue, else queued there: releasing GL objects from anywhere.
    void performCleanup(std::function<void()> work);
    platform::SerialQueue& videoProcessingQueue() { return *m_queue; }

    platform::Size maxSupportedTextureSize() const { return { double(m_maxTextureSize), double(m_maxTextureSize) }; }
    std::uint64_t defaultMetalPixelFormat() const { return ZVKPixelFormatBGRA8Unorm; }
    const std::string& rendererName() const { return m_renderer; }

    // Linear filtering, clamp to edge; the second adds linear mip filtering; the third samples
    // the nearest texel (same values as linear on 1:1 mappings, cheaper).
    ZVKSamplerStateRef defaultTextureSampler();
    ZVKSamplerStateRef mipmappingTextureSampler();
    ZVKSamplerStateRef nearestTextureSampler();

    ZVKFunctionRef newFunctionWithName(const std::string& name) const;
    bool containsShadersLibraryWithLabel(const std::string& label) const;
    bool extendShadersLibraryWithContentsOfMTLLibrary(const ZVKShaderLibraryRef& library);
    bool removeShadersLibraryWithLabel(const std::string& label);
    std::vector<ZVKShaderLibraryRef> shadersLibraries() const;

    ZVKPipelineStateGenerator* pipelineStateGenerator() { return m_generator.get(); }
    ZVKCommandBufferRef newCommandBuffer() { return ZVKCommandBuffer::create(); }

    // A pixel buffer whose pixels live in a texture (a renderer's output): texture caches hand
    // out that texture instead of uploading. Registered only while its producer holds it.
    void registerTextureBackedPixelBuffer(const platform::PixelBuffer* buffer, const ZVKTextureRef& texture);
    void unregisterTextureBackedPixelBuffer(const platform::PixelBuffer* buffer);
    ZVKTextureRef textureBackingPixelBuffer(const platform::PixelBuffer* buffer) const;

    // Reads a texture's BGRA bytes into memory of `bytesPerRow` rows (video-processing queue).
    void readTexture(const ZVKTexture& texture, void* bytes, std::size_t bytesPerRow);
    // Uploads BGRA bytes into level 0 of a texture (video-processing queue).
    void writeTexture(const ZVKTexture& texture, const void* bytes, std::size_t bytesPerRow);

private:
    ZVKMetalDriver();
    ~ZVKMetalDriver();
    bool initUniqueInstance();
    bool setUpContext();

    std::unique_ptr<platform::SerialQueue> m_queue;
    void* m_display = nullptr;
    void* m_context = nullptr;
    std::string m_renderer;
    int m_maxTextureSize = 0;

    mutable std::mutex m_librariesLock;
    std::vector<ZVKShaderLibraryRef> m_libraries;

    std::mutex m_samplersLock;
    ZVKSamplerStateRef m_defaultSampler;
    ZVKSamplerStateRef m_mipmappingSampler;
    ZVKSamplerStateRef m_nearestSampler;

    std::unique_ptr<ZVKPipelineStateGenerator> m_generator;

    mutable std::mutex m_backingLock;
    std::map<const platform::PixelBuffer*, std::weak_ptr<ZVKTexture>> m_backing;
};

// One cache entry of the generator.
class ZVK_EXPORT ZVKRenderPipelineStateInfo {
public:
    ZVKRenderPipelineStateInfo(ZVKRenderPipelineStateRef state, bool useMSAA)
        : renderPipelineState(std::move(state))
        , useMSAA(useMSAA)
    {
    }
    ZVKRenderPipelineStateRef renderPipelineState;
    bool useMSAA;
};

// Builds and caches pipeline states. Keyed by the whole (vertex function, fragment function,
// blending, multisampling) tuple, so two combinations never share an entry.
class ZVK_EXPORT ZVKPipelineStateGenerator {
public:
    ZVKPipelineStateGenerator() = default;

    std::uint64_t defaultBlending() const { return m_defaultBlending; }
    void setDefaultBlending(std::uint64_t blending) { m_defaultBlending = blending; }

    ZVKRenderPipelineStateRef defaultState();
    ZVKRenderPipelineStateRef generateCachedState(const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment);
    ZVKRenderPipelineStateRef generateCachedState(
        const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment, bool useMSAA);
    ZVKRenderPipelineStateRef generateCachedState(
        const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment, std::uint64_t blending);
    ZVKRenderPipelineStateRef generateCachedState(
        const ZVKFunctionRef& vertex, const ZVKFunctionRef& fragment, std::uint64_t blending, bool useMSAA);
    // A new, uncached state; null when the program does not link.
    ZVKRenderPipelineStateRef generateStateWithDescription(const ZVKRenderPipelineDescriptor& descriptor);
    bool generatedStateIsUsesMSAA(const ZVKRenderPipelineStateRef& state);

private:
    using Key = std::tuple<const ZVKFunction*, const ZVKFunction*, std::uint64_t, bool>;
    std::mutex m_lock;
    std::uint64_t m_defaultBlending = 1;
    ZVKRenderPipelineStateRef m_defaultState;
    std::map<Key, std::shared_ptr<ZVKRenderPipelineStateInfo>> m_states;
    std::vector<ZVKFunctionRef> m_keptFunctions; // keep key addresses unique
};

// Lends buffers of an exact length and takes them back for reuse; nothing is freed while it lives.
class ZVK_EXPORT ZVKMetalBuffersCache {
public:
    ZVKGpuBufferRef requestBufferOfLength(std::uint64_t length);
    void returnBuffer(const ZVKGpuBufferRef& buffer);

private:
    std::mutex m_lock;
    std::map<std::uint64_t, std::set<ZVKGpuBufferRef>> m_nonUsedBuffers;
    std::map<std::uint64_t, std::set<ZVKGpuBufferRef>> m_usedBuffers;
};

// Texture cache: turns BGRA pixel buffers into textures (by upload, or the producer's own texture
// for a texture-backed buffer). Returns 0 on success like the Core Video calls it stands for.
class ZVKMetalTextureCache;
class ZVKMetalTexture;
using ZVKMetalTextureCacheRef = std::shared_ptr<ZVKMetalTextureCache>;
using ZVKMetalTextureRef = std::shared_ptr<ZVKMetalTexture>;

inline constexpr std::int32_t kZVKReturnSuccess = 0;
inline constexpr std::int32_t kZVKReturnInvalidArgument = -6661;
inline constexpr std::int32_t kZVKReturnAllocationFailed = -6662;
inline constexpr std::int32_t kZVKReturnUnsupported = -6663;
inline constexpr std::int32_t kZVKReturnInvalidPixelFormat = -6680;

class ZVK_EXPORT ZVKMetalTexture {
public:
    ~ZVKMetalTexture();
    const ZVKTextureRef& texture() const { return m_texture; }
    platform::PixelBuffer* pixelBuffer() const { return m_buffer.get(); }

private:
    friend class ZVKMetalTextureCache;
    ZVKMetalTexture() = default;
    ZVKTextureRef m_texture;
    platform::Ref<platform::PixelBuffer> m_buffer;
    std::weak_ptr<ZVKMetalTextureCache> m_cache;
    bool m_recycle = false;
};

class ZVK_EXPORT ZVKMetalTextureCache : public std::enable_shared_from_this<ZVKMetalTextureCache> {
public:
    static ZVKMetalTextureCacheRef create();
    std::int32_t createTextureFromImage(platform::PixelBuffer* image, std::uint64_t pixelFormat, std::size_t width,
        std::size_t height, std::size_t planeIndex, ZVKMetalTextureRef* textureOut);
    // Frees idle textures.
    void flush();
    std::size_t idleTexturesCount();

private:
    friend class ZVKMetalTexture;
    ZVKMetalTextureCache() = default;
    void recycle(ZVKTextureRef texture);
    std::mutex m_lock;
    std::multimap<std::pair<int, int>, ZVKTextureRef> m_idle;
};

ZVK_EXPORT ZVKTextureRef ZVKMetalTextureGetTexture(const ZVKMetalTextureRef& texture);
ZVK_EXPORT void ZVKMetalTextureCacheFlush(const ZVKMetalTextureCacheRef& cache, std::uint64_t options);
ZVK_EXPORT std::int32_t ZVKMetalTextureCacheCreate(ZVKMetalTextureCacheRef* cacheOut);
ZVK_EXPORT std::int32_t ZVKMetalTextureCacheCreateTextureFromImage(const ZVKMetalTextureCacheRef& cache,
    platform::PixelBuffer* sourceImage, std::uint64_t pixelFormat, std::size_t width, std::size_t height,
    std::size_t planeIndex, ZVKMetalTextureRef* textureOut);

// The shader sources built into the library (generated from OrbiskCorvex/shaders).
struct ZVKEmbeddedShader {
    const char* name;
    bool vertex;
    const char* source;
};
ZVK_EXPORT const std::vector<ZVKEmbeddedShader>& ZVKEmbeddedShaders();
