#pragma once

#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"

#include <cstddef>
#include <memory>
#include <string>

// One full-frame pass of one of this library's fragment functions over a texture, into a texture
// of the same size, with the parameters at fragment buffer 0. Video-processing queue only. The
// library's shaders join the driver's under the label "OrbiskGreenscreen" on first use.
class GSMaskPass {
public:
    explicit GSMaskPass(std::string fragmentFunction);
    ~GSMaskPass();
    GSMaskPass(const GSMaskPass&) = delete;
    GSMaskPass& operator=(const GSMaskPass&) = delete;

    // The pass's output, valid until its next run; null without a driver, an input of some size or
    // a free target.
    ZVKTextureRef run(const ZVKTextureRef& input, const void* parameters, std::size_t length);

    static constexpr const char* kShadersLibraryLabel = "OrbiskGreenscreen";

private:
    std::string m_function;
    ZVKMetalTextureCacheRef m_texturesCache;
    std::shared_ptr<ZVKMetalTextureRenderer> m_renderer;
    ZVKRenderPipelineStateRef m_state;
    ZVKMetalBuffersCache m_buffersCache;
    ZVKGpuBufferRef m_opacities;
};
