/*
 * Draws an input's latest frame into its rectangle of the mixed picture, and runs a list of inputs
 * into one output texture. The video composer starts the renderer, lets each input's composer draw
 * into it in turn, then completes the rendering. For each frame a composer loads the pixel buffer
 * as a texture, computes the sprite's corners, lets composerWillRender() replace the texture, and
 * picks a plain copy, a nearest-sampled draw or the ordinary draw. What the draw reads is held by
 * a completion handler until it has finished.
 */
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInputComposer.h"

#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <cmath>
#include <cstring>

namespace {

// Without a driver the work is dropped, not run on the calling thread.
void onVideoQueue(const std::function<void()>& work)
{
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue(work);
}

ZVKGpuBufferRef floatBuffer(std::initializer_list<float> values)
{
    auto buffer = std::make_shared<ZVKGpuBuffer>(values.size() * sizeof(float));
    std::memcpy(buffer->contents(), values.begin(), values.size() * sizeof(float));
    return buffer;
}

// One switch for the whole process; when off, neither the opaque copy nor the nearest sampler is
// used.
std::atomic<bool> g_fastPathsEnabled { true };

bool nearlyIntegral(double value)
{
    // The tolerance absorbs float rounding: 639.9996 counts as whole, 639.99 does not.
    return std::abs(value - std::round(value)) < 1e-3;
}

bool nearlyEqual(double a, double b)
{
    return std::abs(a - b) < 1e-3;
}

// An axis-aligned sprite whose texels land on whole output pixels one to one: nearest sampling
// then reads the same values as linear sampling.
bool mapsTexelsOneToOne(const float* v, const float* t, const ZVKTexture& texture)
{
    // A vertex takes four floats and a texture coordinate two, so v[12] and t[6] begin the fourth
    // corner, diagonally opposite the first.
    const double x0 = v[0], y0 = v[1], x1 = v[12], y1 = v[13];
    const double u0 = t[0], v0 = t[1], u1 = t[6], v1 = t[7];
    // Corner 1 must share x with corner 3 and y with corner 0, and corner 2 the reverse, in both
    // arrays. A frame turned by 90 degrees fails here, since its texture corners are in another
    // order.
    if (v[4] != v[12] || v[5] != v[1] || v[8] != v[0] || v[9] != v[13] || t[2] != t[6] || t[3] != t[1] || t[4] != t[0]
        || t[5] != t[7])
        return false;
    // Rejects empty, mirrored and flipped sprites; the negated form also rejects NaN.
    if (!(x1 > x0 && y1 > y0 && u1 > u0 && v1 > v0))
        return false;
    const double w = texture.width(), h = texture.height();
    // For example, u from 0.25 to 0.75 of a texture 1280 wide covers 640 texels starting at 320.
    // Drawn from x = 100 to 740 it passes; starting at 100.5, or drawn 700 wide, it fails.
    return nearlyEqual(x1 - x0, (u1 - u0) * w) && nearlyEqual(y1 - y0, (v1 - v0) * h) && nearlyIntegral(x0)
        && nearlyIntegral(y0) && nearlyIntegral(u0 * w) && nearlyIntegral(v0 * h);
}

// The generator's default program with a blending under which a first draw over the transparent
// clear colour leaves exactly the source (off, or one / one minus source alpha).
bool drawsSourceUnchanged(const ZVKRenderPipelineStateRef& state)
{
    if (!state || state->sampleCount() != 1 || state->vertexFunctionName() != "defaultVertexShader"
        || state->fragmentFunctionName() != "defaultTexturedFragmentShader")
        return false;
    const auto& d = state->descriptor();
    // Over transparent black, one / one minus source alpha gives src + 0 * (1 - a) = src. A source
    // alpha factor would instead turn 0.5 at alpha 0.5 into 0.25.
    return !d.blendingEnabled
        || (d.sourceFactor == ZVKBlendFactor::One && d.destinationFactor == ZVKBlendFactor::OneMinusSourceAlpha);
}

} // namespace

void ZVKBlendoraInputComposer::setFastPathsEnabled(bool enabled)
{
    g_fastPathsEnabled.store(enabled);
}

bool ZVKBlendoraInputComposer::fastPathsEnabled()
{
    return g_fastPathsEnabled.load();
}

ZVKBlendoraInputComposer::ZVKBlendoraInputComposer(const std::shared_ptr<ZVKBlendoraInput>& input)
    : m_input(input)
{
}

ZVKBlendoraInputComposer::~ZVKBlendoraInputComposer()
{
    if (m_textureCache)
        m_textureCache->flush();
}

void ZVKBlendoraInputComposer::initialize()
{
    // Without a driver m_metalBuffersCache stays null, which renderInputFrameWithTextureRenderer()
    // takes as the sign that it cannot draw.
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return;
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        m_metalBuffersCache = std::make_shared<ZVKMetalBuffersCache>();
        auto* generator = driver->pipelineStateGenerator();
        m_defaultRenderPipelineState = generator->defaultState();
        m_foregroundReflectionRenderPipelineState
            = generator->generateCachedState(driver->newFunctionWithName("vertexShaderWithPerVertexOpacity"), nullptr);
        m_foregroundReflectionVerticesBuffer
            = std::make_shared<ZVKGpuBuffer>(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        m_opacitiesBuffer = floatBuffer({ 1, 1, 1, 1 });
        // One opacity per vertex: the reflection is opaque at vertices 2 and 3, where it touches
        // the frame, and fades to nothing at vertices 0 and 1, its far edge.
        m_foregroundReflectionOpacitiesBuffer = floatBuffer({ 0, 0, 1, 1 });
    });
}

platform::Rect ZVKBlendoraInputComposer::outputRectInMixedComposition() const
{
    // A rectangle is several numbers, so the lock keeps a reader from seeing half of a change.
    std::lock_guard lock(m_rectsLock);
    return m_outputRectInMixedComposition;
}

void ZVKBlendoraInputComposer::setOutputRectInMixedComposition(platform::Rect rect)
{
    std::lock_guard lock(m_rectsLock);
    m_outputRectInMixedComposition = rect;
}

platform::Rect ZVKBlendoraInputComposer::cropRect() const
{
    std::lock_guard lock(m_rectsLock);
    return m_cropRect;
}

void ZVKBlendoraInputComposer::setCropRect(platform::Rect rect)
{
    std::lock_guard lock(m_rectsLock);
    m_cropRect = rect;
}

ZVKMetalTextureCacheRef ZVKBlendoraInputComposer::textureCache()
{
    // Made on first use, because drawing a plain frame goes through the renderer's cache instead.
    if (!m_textureCache)
        ZVKMetalTextureCacheCreate(&m_textureCache);
    return m_textureCache;
}

void ZVKBlendoraInputComposer::composerWillRender(ZVKMetalTextureRenderer& renderer)
{
    // An override that needs more textures must raise the count after calling this; any count but
    // one also rules out the opaque copy.
    renderer.setInputTexturesCount(1);
}

// Replaces the sprite draw by a copy when both give the same picture; on false the caller draws
// the sprite. It must run after composerWillRender(), since it judges the texture and pipeline
// state left there. The copy covers the whole output, so earlier drawing, a reflection or a hook
// on the encoder rules it out.
bool ZVKBlendoraInputComposer::tryOpaqueCopy(ZVKMetalTextureRenderer& renderer, const float* v, const float* t)
{
    if (!fastPathsEnabled() || renderer.rendererOutputIsDirty() || customizesDraws() || drawReflection()
        || renderer.inputTexturesCount() != 1 || !drawsSourceUnchanged(renderer.renderPipelineState()))
        return false;
    // A background that is not fully transparent would show through the sprite's transparent
    // texels, and a copy would lose it.
    auto background = renderer.backgroundColor();
    if (background && background->a() != 0)
        return false;
    auto texture = renderer.inputTexture(0);
    const auto size = renderer.outputSize();
    if (!texture || texture->width() != int(size.width) || texture->height() != int(size.height))
        return false;
    // The sprite must fill the output exactly: a 1920 x 1080 frame in a 1920 x 1080 output passes,
    // but in the left half of it v[12] is 960 and the test fails.
    if (v[0] != 0 || v[1] != 0 || v[12] != float(size.width) || v[13] != float(size.height)
        || !mapsTexelsOneToOne(v, t, *texture))
        return false;
    return renderer.renderOpaqueCopyOfTexture(texture);
}

void ZVKBlendoraInputComposer::renderInputFrameWithTextureRenderer(ZVKMetalTextureRenderer& renderer)
{
    if (!m_metalBuffersCache)
        return;
    // The input owns this composer, so a strong pointer back would keep both alive for ever.
    // Locking holds the input for the length of the draw.
    auto input = m_input.lock();
    if (!input)
        return;
    auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(renderer.texturesCache());
    if (!loader)
        return;
    PixelBufferRef frame = input->retainedVideoFrame();
    if (!frame || !loader->loadPixelBuffer(frame.get()))
        return;
    ZVKTextureRef texture = loader->texture();
    renderer.setInputTexture(texture, 0);
    // Lent to the hooks for this call and cleared at its end; composerDidRender() may run later
    // and cannot count on them.
    m_inputFrame = frame;
    m_inputFrameTexture = texture;
    // Set for each frame because the renderer is shared between inputs and a reflection leaves its
    // own state behind. It comes before composerWillRender() so that an override can still change
    // it.
    renderer.setRenderPipelineState(m_defaultRenderPipelineState);

    const platform::Size outputSize = renderer.outputSize();
    const platform::Rect unit = outputRectInMixedComposition();
    // Scales the unit rectangle to pixels: (0.5, 0, 0.5, 1) in a 1280 x 720 output becomes x 640,
    // y 0, 640 x 720.
    const platform::Rect rect(unit.origin.x * outputSize.width, unit.origin.y * outputSize.height,
        unit.size.width * outputSize.width, unit.size.height * outputSize.height);

    auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto texCoords = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    auto* v = static_cast<float*>(vertices->contents());
    auto* t = static_cast<float*>(texCoords->contents());
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(rect, outputSize,
        { 0, 0, outputSize.width, outputSize.height }, contentMode(), cropRect(),
        { double(texture->width()), double(texture->height()) }, input->videoOrientation(), input->videoIsMirrored(),
        false, v, t);

    // The corners are already computed from the original frame's size, so a texture put in here is
    // drawn with the same coordinates.
    composerWillRender(renderer);

    auto self = shared_from_this();
    // Returning the buffers or unloading the frame earlier would let them be reused while the draw
    // still reads them. The captured self keeps this composer alive until then, but the renderer
    // is held by reference and must outlive the completion.
    auto completion = [self, cache = m_metalBuffersCache, vertices, texCoords, frame, loader, &renderer]() mutable {
        cache->returnBuffer(vertices);
        cache->returnBuffer(texCoords);
        frame = nullptr;
        loader->unloadPixelBuffer();
        self->composerDidRender(renderer);
    };

    if (tryOpaqueCopy(renderer, v, t)) {
        ++m_opaqueCopies;
        if (const auto& commands = renderer.renderCommandsBuffer())
            commands->addCompletedHandler(std::move(completion));
    } else {
        // Tests the texture really drawn, not the loaded frame: if a hook put in a 640 x 360 copy
        // of a 1280 x 720 frame, the mapping is no longer one to one and the usual sampler stays.
        const auto drawn = renderer.inputTexture(0);
        const bool nearest = fastPathsEnabled() && drawn && mapsTexelsOneToOne(v, t, *drawn);
        if (nearest)
            ++m_nearestDraws;
        renderer.renderSpriteWithPrimitivesOfType(
            ZVKCoordinatesHelper::spritePrimitiveType, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices,
            texCoords,
            [&](ZVKRenderCommandEncoder& encoder) {
                encoder.setVertexBuffer(m_opacitiesBuffer, 0, kBlendoraMetalDriverOpacityBindIndex);
                if (nearest)
                    encoder.setFragmentSamplerState(ZVKMetalDriver::sharedDriver()->nearestTextureSampler(), 0);
                // Called last so that an override can replace the bindings made above.
                composerWillCustomizeRender(renderer, encoder);
            },
            std::move(completion));
    }

    if (drawReflection()) {
        renderer.setRenderPipelineState(m_foregroundReflectionRenderPipelineState);
        const float maxY = float(rect.maxY());
        const float height = reflectionHeight();
        auto* reflection = static_cast<float*>(m_foregroundReflectionVerticesBuffer->contents());
        std::memcpy(reflection, v, ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        // Mirrors each y about the bottom edge and scales the distance. With the sprite from y =
        // 100 to 500 and a height of 0.5, 500 stays 500 and 100 becomes 500 + 400 * 0.5 = 700, so
        // the picture hangs upside down below the frame.
        for (int i = 0; i < 4; ++i)
            reflection[i * 4 + 1] = maxY + (maxY - v[i * 4 + 1]) * height;
        renderer.renderSpriteWithPrimitivesOfType(
            ZVKCoordinatesHelper::spritePrimitiveType, 0, ZVKCoordinatesHelper::spriteVerticesCount,
            m_foregroundReflectionVerticesBuffer, texCoords,
            [&](ZVKRenderCommandEncoder& encoder) {
                encoder.setVertexBuffer(m_foregroundReflectionOpacitiesBuffer, 0, kBlendoraMetalDriverOpacityBindIndex);
                composerWillCustomizeRender(renderer, encoder);
            },
            nullptr);
    }
    m_inputFrame = nullptr;
    m_inputFrameTexture = nullptr;
}

std::shared_ptr<_ZVKBlendoraVideoComposer> _ZVKBlendoraVideoComposer::create()
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return nullptr;
    std::shared_ptr<_ZVKBlendoraVideoComposer> composer(new _ZVKBlendoraVideoComposer());
    driver->runSynchronouslyOnVideoProcessingQueue(
        [&] { composer->m_textureRenderer = ZVKMetalTextureRenderer::create(); });
    // Giving up here lets the other methods use m_textureRenderer without a null check.
    if (!composer->m_textureRenderer)
        return nullptr;
    return composer;
}

_ZVKBlendoraVideoComposer::~_ZVKBlendoraVideoComposer() = default;

void _ZVKBlendoraVideoComposer::configureWithOutputVideoSize(
    platform::Size size, const ZVKPixelBufferAttributes& attributes, ZVKMetalTextureCacheRef texturesCache)
{
    onVideoQueue([&] {
        m_outputVideoSize = size;
        m_texturesCache = texturesCache;
        // The cache is moved only after m_texturesCache has taken its copy. Capturing the
        // parameters by reference works because the queue runs this before the function returns.
        m_textureRenderer->configureWithOutputImageSize(size, attributes, std::move(texturesCache));
    });
}

ZVKTextureRef _ZVKBlendoraVideoComposer::composeInputsIntoOutputTexture(
    const std::vector<std::shared_ptr<ZVKBlendoraInput>>& inputs)
{
    if (!m_textureRenderer->startRendering())
        return nullptr;
    for (const auto& input : inputs) {
        // Inputs are drawn in list order, so later ones land on top. The local pointer keeps the
        // composer alive if setComposer() replaces it during the draw.
        if (auto composer = input ? input->composer() : nullptr)
            composer->renderInputFrameWithTextureRenderer(*m_textureRenderer);
    }
    // A frame nobody drew into would show whatever its pooled buffer held last.
    if (!m_textureRenderer->rendererOutputIsDirty())
        m_textureRenderer->renderBackgroundColor();
    m_textureRenderer->completeRenderingWithHandler(nullptr, false);
    return m_textureRenderer->outputTexture();
}
