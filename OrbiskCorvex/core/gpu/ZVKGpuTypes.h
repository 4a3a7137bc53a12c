#pragma once

// GPU objects of the engine on OpenGL 4.5. Every GL name is made, used and deleted on the
// driver's video-processing thread; handles may be held anywhere (their last release hands
// the deletion to that thread).
#include "OrbiskCorvex/core/ZVKExport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Frames are 32-bit BGRA; textures hold those bytes as they are.
inline constexpr std::uint64_t ZVKPixelFormatBGRA8Unorm = 80;
inline constexpr std::uint64_t ZVKPixelFormatRGBA8Unorm = 70;

// Shader binding indices shared by every pipeline state.
ZVK_EXPORT extern const std::uint64_t kBlendoraMetalDriverProjectionMatrixBindIndex;
ZVK_EXPORT extern const std::uint64_t kBlendoraMetalDriverVertexBufferBindIndex;
ZVK_EXPORT extern const std::uint64_t kBlendoraMetalDriverTexure0CoordinatesBindIndex;
ZVK_EXPORT extern const std::uint64_t kBlendoraMetalDriverOpacityBindIndex;
ZVK_EXPORT extern const std::uint64_t kBlendoraMetalDriverPositionTranslationMatrixBindIndex;
ZVK_EXPORT extern const std::uint64_t kBlendoraMetalDriverPerspectiveMatrixBindIndex;
ZVK_EXPORT extern const std::uint64_t kBlendoraMetalDriverTexture0BindIndex;

// A 2D texture (or a multisample colour target when sampleCount > 1).
class ZVK_EXPORT ZVKTexture {
public:
    ~ZVKTexture();
    ZVKTexture(const ZVKTexture&) = delete;
    ZVKTexture& operator=(const ZVKTexture&) = delete;

    // On the video-processing queue: a BGRA texture of that size, with `mipmapLevelCount` levels
    // (sampleCount 1) or a multisample target. Null when the size is not drawable.
    static std::shared_ptr<ZVKTexture> create(int width, int height, int mipmapLevelCount = 1, int sampleCount = 1,
        std::uint64_t pixelFormat = ZVKPixelFormatBGRA8Unorm);

    std::uint32_t name() const { return m_name; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int mipmapLevelCount() const { return m_mipmapLevelCount; }
    int sampleCount() const { return m_sampleCount; }
    std::uint64_t pixelFormat() const { return m_pixelFormat; }

private:
    ZVKTexture() = default;
    std::uint32_t m_name = 0;
    int m_width = 0;
    int m_height = 0;
    int m_mipmapLevelCount = 1;
    int m_sampleCount = 1;
    std::uint64_t m_pixelFormat = ZVKPixelFormatBGRA8Unorm;
};
using ZVKTextureRef = std::shared_ptr<ZVKTexture>;

// A block of CPU memory lent to draws: vertices, texture coordinates, opacities and shader
// parameters. Its bytes are read when a draw is submitted, so later writes never reach it.
class ZVK_EXPORT ZVKGpuBuffer {
public:
    explicit ZVKGpuBuffer(std::size_t length);
    void* contents() { return m_bytes.data(); }
    const void* contents() const { return m_bytes.data(); }
    std::size_t length() const { return m_bytes.size(); }

private:
    std::vector<unsigned char> m_bytes;
};
using ZVKGpuBufferRef = std::shared_ptr<ZVKGpuBuffer>;

enum class ZVKFunctionType { Vertex, Fragment };

// One named shader function: a GLSL stage.
class ZVK_EXPORT ZVKFunction {
public:
    ZVKFunction(std::string name, ZVKFunctionType type, std::string source);
    ~ZVKFunction();
    const std::string& name() const { return m_name; }
    ZVKFunctionType functionType() const { return m_type; }
    const std::string& source() const { return m_source; }
    // On the video-processing queue: the compiled shader object, 0 when the source does not compile.
    std::uint32_t compiledShader();

private:
    std::string m_name;
    ZVKFunctionType m_type;
    std::string m_source;
    std::uint32_t m_shader = 0;
    bool m_compiled = false;
};
using ZVKFunctionRef = std::shared_ptr<ZVKFunction>;

// A labelled set of shader functions; the driver searches its libraries in order.
class ZVK_EXPORT ZVKShaderLibrary {
public:
    ZVKShaderLibrary(std::string label, std::vector<ZVKFunctionRef> functions);
    const std::string& label() const { return m_label; }
    ZVKFunctionRef newFunctionWithName(const std::string& name) const;
    std::vector<std::string> functionNames() const;

private:
    std::string m_label;
    std::map<std::string, ZVKFunctionRef> m_functions;
};
using ZVKShaderLibraryRef = std::shared_ptr<ZVKShaderLibrary>;

// Fixed-function blend factors (RGB and alpha alike, add operation).
enum class ZVKBlendFactor { Zero, One, SourceAlpha, OneMinusSourceAlpha };

struct ZVK_EXPORT ZVKRenderPipelineDescriptor {
    ZVKFunctionRef vertexFunction;
    ZVKFunctionRef fragmentFunction;
    int rasterSampleCount = 1;
    std::uint64_t colorPixelFormat = ZVKPixelFormatBGRA8Unorm;
    bool blendingEnabled = false;
    ZVKBlendFactor sourceFactor = ZVKBlendFactor::One;
    ZVKBlendFactor destinationFactor = ZVKBlendFactor::Zero;
};

// A linked program with its blending and sample count.
class ZVK_EXPORT ZVKRenderPipelineState {
public:
    ~ZVKRenderPipelineState();
    ZVKRenderPipelineState(const ZVKRenderPipelineState&) = delete;
    ZVKRenderPipelineState& operator=(const ZVKRenderPipelineState&) = delete;

    std::uint32_t program() const { return m_program; }
    const ZVKRenderPipelineDescriptor& descriptor() const { return m_descriptor; }
    int sampleCount() const { return m_descriptor.rasterSampleCount; }
    const std::string& vertexFunctionName() const { return m_descriptor.vertexFunction->name(); }
    const std::string& fragmentFunctionName() const { return m_descriptor.fragmentFunction->name(); }

private:
    friend class ZVKPipelineStateGenerator;
    ZVKRenderPipelineState() = default;
    std::uint32_t m_program = 0;
    ZVKRenderPipelineDescriptor m_descriptor;
};
using ZVKRenderPipelineStateRef = std::shared_ptr<ZVKRenderPipelineState>;

struct ZVK_EXPORT ZVKSamplerState {
    std::uint32_t name = 0;
    bool mipmapping = false;
    bool nearest = false;
};
using ZVKSamplerStateRef = std::shared_ptr<ZVKSamplerState>;
