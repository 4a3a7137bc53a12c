/*
 * Creates and releases the GL objects behind the engine's handles and keeps their CPU-side data.
 * Texture creation hops to the video thread and waits there, while compiledShader() makes no hop
 * and must already be called on it. Destructors can run on any thread, so they pass only the GL
 * name to the cleanup queue.
 */
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"

#include "OrbiskCorvex/core/gpu/ZVKGpuCleanup.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

#include <algorithm>

#include <epoxy/gl.h>

const std::uint64_t kBlendoraMetalDriverProjectionMatrixBindIndex = 0;
const std::uint64_t kBlendoraMetalDriverVertexBufferBindIndex = 1;
const std::uint64_t kBlendoraMetalDriverTexure0CoordinatesBindIndex = 2;
const std::uint64_t kBlendoraMetalDriverOpacityBindIndex = 3;
const std::uint64_t kBlendoraMetalDriverPositionTranslationMatrixBindIndex = 4;
const std::uint64_t kBlendoraMetalDriverPerspectiveMatrixBindIndex = 5;
const std::uint64_t kBlendoraMetalDriverTexture0BindIndex = 0;

std::shared_ptr<ZVKTexture> ZVKTexture::create(
    int width, int height, int mipmapLevelCount, int sampleCount, std::uint64_t pixelFormat)
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver || width <= 0 || height <= 0 || width > driver->maxSupportedTextureSize().width
        || height > driver->maxSupportedTextureSize().height)
        return nullptr;
    std::shared_ptr<ZVKTexture> texture(new ZVKTexture());
    texture->m_width = width;
    texture->m_height = height;
    // Counts below 1 are raised to 1, so a request for 0 levels or 0 samples gives a plain
    // one-level texture.
    texture->m_mipmapLevelCount = std::max(1, mipmapLevelCount);
    texture->m_sampleCount = std::max(1, sampleCount);
    texture->m_pixelFormat = pixelFormat;
    // The wait lets the lambda capture locals by reference. If the queue is already closed the
    // lambda is skipped, the name stays 0 and create() returns null.
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        GLuint name = 0;
        if (texture->m_sampleCount > 1) {
            glCreateTextures(GL_TEXTURE_2D_MULTISAMPLE, 1, &name);
            glTextureStorage2DMultisample(name, texture->m_sampleCount, GL_RGBA8, width, height, GL_TRUE);
        } else {
            glCreateTextures(GL_TEXTURE_2D, 1, &name);
            glTextureStorage2D(name, texture->m_mipmapLevelCount, GL_RGBA8, width, height);
            // A BGRA texture holds BGRA bytes: sampling swizzles them back to RGBA.
            if (pixelFormat == ZVKPixelFormatBGRA8Unorm) {
                // Uploads pass the bytes as RGBA, so a pixel stored as B=10, G=20, R=30 puts 10 in
                // the red channel and 30 in blue. A shader reading red is given the blue channel,
                // 30. Readback ignores the swizzle and returns the bytes as stored.
                const GLint swizzle[] = { GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA };
                glTextureParameteriv(name, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
            }
        }
        texture->m_name = name;
    });
    if (!texture->m_name)
        return nullptr;
    return texture;
}

ZVKTexture::~ZVKTexture()
{
    // The name is copied because this object is gone by the time a queued deletion runs.
    if (GLuint name = m_name)
        zvkgpu::releaseOnVideoQueue([name] { glDeleteTextures(1, &name); });
}

ZVKGpuBuffer::ZVKGpuBuffer(std::size_t length)
    : m_bytes(length)
{
}

ZVKFunction::ZVKFunction(std::string name, ZVKFunctionType type, std::string source)
    : m_name(std::move(name))
    , m_type(type)
    , m_source(std::move(source))
{
}

ZVKFunction::~ZVKFunction()
{
    if (GLuint shader = m_shader)
        zvkgpu::releaseOnVideoQueue([shader] { glDeleteShader(shader); });
}

std::uint32_t ZVKFunction::compiledShader()
{
    if (m_compiled)
        return m_shader;
    // Set before compiling, so a source that fails is not compiled again: later calls return the 0
    // still in m_shader.
    m_compiled = true;
    GLuint shader = glCreateShader(m_type == ZVKFunctionType::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    const char* text = m_source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glDeleteShader(shader);
        return 0;
    }
    m_shader = shader;
    return m_shader;
}

ZVKShaderLibrary::ZVKShaderLibrary(std::string label, std::vector<ZVKFunctionRef> functions)
    : m_label(std::move(label))
{
    for (auto& function : functions)
        if (function)
            m_functions.emplace(function->name(), std::move(function));
}

ZVKFunctionRef ZVKShaderLibrary::newFunctionWithName(const std::string& name) const
{
    auto it = m_functions.find(name);
    return it == m_functions.end() ? nullptr : it->second;
}

std::vector<std::string> ZVKShaderLibrary::functionNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, function] : m_functions)
        names.push_back(name);
    return names;
}

ZVKRenderPipelineState::~ZVKRenderPipelineState()
{
    if (GLuint program = m_program)
        zvkgpu::releaseOnVideoQueue([program] { glDeleteProgram(program); });
}
