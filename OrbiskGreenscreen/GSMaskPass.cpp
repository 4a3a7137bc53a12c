/*
 * Draws one fragment shader over a quad that covers the whole output and returns the resulting
 * texture, which has the input's size. The shaders are registered once per process, while the
 * pipeline state, renderer and opacity buffer are made by the first run that needs them and kept
 * for later ones. A change of input size replaces the renderer alone. A setup step that fails
 * makes the run return null.
 */
#include "OrbiskGreenscreen/GSMaskPass.h"

#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"

#include <mutex>

// Generated from OrbiskGreenscreen/shaders.
const std::vector<ZVKEmbeddedShader>& GSEmbeddedShaders();

namespace {

// Blend modes run 0-3; anything above draws without blending, so a pass writes what it computes.
constexpr std::uint64_t kNoBlending = 4;

// Adds the library's shaders to the driver once per process; false when one does not compile.
bool registerShaders(ZVKMetalDriver& driver)
{
    // The outcome of the first attempt is final: returning early still counts as done for
    // call_once, so after a failure each later call gets false without compiling again.
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [&] {
        if (driver.containsShadersLibraryWithLabel(GSMaskPass::kShadersLibraryLabel)) {
            registered = true;
            return;
        }
        std::vector<ZVKFunctionRef> functions;
        for (const auto& shader : GSEmbeddedShaders()) {
            auto function = std::make_shared<ZVKFunction>(
                shader.name, shader.vertex ? ZVKFunctionType::Vertex : ZVKFunctionType::Fragment, shader.source);
            bool compiled = false;
            // The call waits for the queue, so `compiled` is set before it is tested and can be
            // captured by reference.
            driver.runSynchronouslyOnVideoProcessingQueue([&] { compiled = function->compiledShader() != 0; });
            // Leaves `registered` false and adds nothing to the driver, not even the shaders that
            // did compile.
            if (!compiled)
                return;
            functions.push_back(std::move(function));
        }
        registered = driver.extendShadersLibraryWithContentsOfMTLLibrary(
            std::make_shared<ZVKShaderLibrary>(GSMaskPass::kShadersLibraryLabel, std::move(functions)));
    });
    return registered;
}

} // namespace

GSMaskPass::GSMaskPass(std::string fragmentFunction)
    : m_function(std::move(fragmentFunction))
{
}

GSMaskPass::~GSMaskPass()
{
    // Only a pass that ran holds GL objects; they go on the video-processing queue.
    if (!m_texturesCache)
        return;
    // The closure holds its own references to the cache and renderer, so they outlive this object
    // until the cleanup has run.
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->performCleanup([cache = m_texturesCache, renderer = std::move(m_renderer)] { cache->flush(); });
}

ZVKTextureRef GSMaskPass::run(const ZVKTextureRef& input, const void* parameters, std::size_t length)
{
    auto* driver = ZVKMetalDriver::sharedDriver();
    if (!driver || !input || input->width() <= 0 || input->height() <= 0 || !registerShaders(*driver))
        return nullptr;
    // A state that could not be made stays null, so the next run tries again.
    if (!m_state) {
        m_state = driver->pipelineStateGenerator()->generateCachedState(
            driver->newFunctionWithName("vertexShaderWithPerVertexOpacity"), driver->newFunctionWithName(m_function),
            kNoBlending);
        if (!m_state)
            return nullptr;
    }
    const platform::Size size { double(input->width()), double(input->height()) };
    if (!m_renderer || m_renderer->outputSize() != size) {
        if (!m_texturesCache)
            m_texturesCache = ZVKMetalTextureCache::create();
        auto renderer = ZVKMetalTextureRenderer::create();
        ZVKPixelBufferAttributes attributes;
        attributes.ioSurfaceProperties = true;
        attributes.setPixelBufferWidth(std::uint64_t(input->width()), std::uint64_t(input->height()));
        attributes.pixelFormat = platform::kPixelFormat32BGRA;
        // Configured as a local first: on failure the member keeps its old value, still null or of
        // another size, so the next run comes back here.
        if (!renderer || !renderer->configureWithOutputImageSize(size, attributes, m_texturesCache))
            return nullptr;
        // The output is sampled by the next pass or read by its owner, never through the buffer.
        renderer->setReadsBackOutput(false);
        m_renderer = std::move(renderer);
    }
    if (!m_opacities) {
        // One 4-byte float per vertex, all 1. They don't depend on the image size, so one buffer
        // serves every run.
        m_opacities = std::make_shared<ZVKGpuBuffer>(4 * ZVKCoordinatesHelper::spriteVerticesCount);
        auto* values = static_cast<float*>(m_opacities->contents());
        for (std::uint64_t i = 0; i < ZVKCoordinatesHelper::spriteVerticesCount; ++i)
            values[i] = 1.0f;
    }
    // Comes before the vertex buffers are requested, so this early return has none to hand back.
    if (!m_renderer->startRendering())
        return nullptr;
    auto vertices = m_buffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto texCoords = m_buffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    const platform::Rect whole(0, 0, size.width, size.height);
    // The sprite's rectangle is the whole output and its texture rectangle the whole input, so
    // with equal sizes each output pixel lies over one input pixel.
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(whole, size, whole, ZVKContentModeScaleToFill,
        platform::Rect(0, 0, 1, 1), size, 4, false, static_cast<float*>(vertices->contents()),
        static_cast<float*>(texCoords->contents()));
    m_renderer->setRenderPipelineState(m_state);
    m_renderer->setInputTexture(input, 0);
    m_renderer->renderSpriteWithPrimitivesOfType(
        ZVKPrimitiveTypeTriangleStrip, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords,
        [&](ZVKRenderCommandEncoder& encoder) {
            // The caller's bytes go unchecked to fragment buffer 0, so their layout must match
            // what the named shader declares there.
            encoder.setFragmentBytes(parameters, length, 0);
            encoder.setVertexBuffer(m_opacities, 0, 3);
        },
        nullptr);
    m_renderer->completeRenderingWithHandler(nullptr, true);
    // Handed back once the pass is completed, so the cache cannot give them out again while it is
    // still being drawn.
    m_buffersCache.returnBuffer(vertices);
    m_buffersCache.returnBuffer(texCoords);
    return m_renderer->outputTexture();
}
