#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKCommandBuffer.h"
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalBuffersCache.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureCache.h"
#include "OrbiskCorvex/core/gpu/ZVKPipelineStateGenerator.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/geometry/Geometry.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class SerialQueue;
}

// The engine's one GL 4.5 core context, current only on the serial video-processing thread,
// with its shader libraries, samplers and pipeline states.
class ZVK_EXPORT ZVKMetalDriver {
public:
    // The process-wide driver; null for the whole process when EGL, GL 4.5 or a shader fails.
    static ZVKMetalDriver* sharedDriver();
    static bool platformSupportsMetalRendering();

    ZVKMetalDriver(const ZVKMetalDriver&) = delete;
    ZVKMetalDriver& operator=(const ZVKMetalDriver&) = delete;

    // Both run inline when the caller already runs on the video-processing queue. Once the
    // process is exiting and the exit handler's last wait is over, work that comes to run on the
    // queue is skipped (the context is going away), however early it was handed over.
    void runSynchronouslyOnVideoProcessingQueue(const std::function<void()>& work);
    void runAsynchronouslyOnVideoProcessingQueue(std::function<void()> work);
    bool isOnVideoProcessingQueue() const;
    // Inline on the video-processing queue, else queued there: releasing GL objects from anywhere.
    // Skipped like the work above, and dropped at once when handed over while the process exits.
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

// The shader sources built into the library (generated from OrbiskCorvex/shaders).
struct ZVKEmbeddedShader {
    const char* name;
    bool vertex;
    const char* source;
};
ZVK_EXPORT const std::vector<ZVKEmbeddedShader>& ZVKEmbeddedShaders();
