/*
 * Draws each mixer frame's composition list into output frames and hands them to the listeners, on
 * the driver's video-processing queue. prepareRendering makes the pipeline states and matrix
 * buffers, initMetalRendering then makes the texture cache and two renderers, and
 * cleanMetalRendering drops these again. For a frame, performRenderingPassesWithVideoTexture turns
 * the list into textures, then composes once per pass, through a direct sprite draw or, for a
 * warped view, an intermediate texture. A pass may instead forward the mixer's frame, or end in a
 * second pass that scales and moves the composed picture. Both renderers read matrices that are
 * rewritten in place.
 */
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"
#include "OrbiskCorvex/core/views/ZVKInkedBounds.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The composer's video-processing queue side: its renderers and pipeline states, and the passes
// that draw the composition list over each mixer frame.

namespace {

// Vertex buffer slots bound in the encoder callbacks below; they have to agree with the slots the
// vertex shaders named in prepareRendering read.
constexpr std::uint64_t kPositionTranslationIndex = 4;
constexpr std::uint64_t kPerspectiveIndex = 5;
// In bytes: 16 floats of 4 bytes, one 4x4 matrix.
constexpr std::uint64_t kMatrixLength = 64;

// The comparison is exact, so a transform that is off by a rounding error counts as a warp and
// takes the costlier route through an intermediate texture.
bool isIdentity(const platform::Transform3D& t)
{
    return t == platform::Transform3D {};
}

// The buffer must hold at least four bytes, which is the length the opacity buffers are requested
// with.
void writeFloat(const ZVKGpuBufferRef& buffer, float value)
{
    std::memcpy(buffer->contents(), &value, sizeof value);
}

// Carries no length, so the caller must have requested a buffer large enough for what the
// coordinate helpers write through the pointer.
float* floats(const ZVKGpuBufferRef& buffer)
{
    return static_cast<float*>(buffer->contents());
}

// Rectangles that do not meet give a size of zero, not a negative one. With x ranges 0 to 0.4 and
// 0.6 to 1, x becomes 0.6 and the width max(0, 0.4 - 0.6) = 0, which renderWithParameters takes as
// nothing to draw.
platform::Rect intersection(const platform::Rect& a, const platform::Rect& b)
{
    const double x = std::max(a.minX(), b.minX()), y = std::max(a.minY(), b.minY());
    return platform::Rect(
        x, y, std::max(0.0, std::min(a.maxX(), b.maxX()) - x), std::max(0.0, std::min(a.maxY(), b.maxY()) - y));
}

} // namespace

// Has to run before initMetalRendering, which writes into m_projectionMatrix and gives both matrix
// buffers to the renderers. The work is run synchronously, so the lambda may capture locals by
// reference.
void ZVKRenderableViewsComposer::prepareRendering()
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        auto* generator = driver->pipelineStateGenerator();
        const auto fragment = driver->newFunctionWithName("defaultTexturedFragmentShader");
        m_positionTranslationPipelineState = generator->generateCachedState(
            driver->newFunctionWithName("defaultVertexShaderWithPositionTranslation"), fragment);
        // One vertex function serves two states: the plain one draws straight into the output, the
        // multisampled one draws warped views in the preprocessing pass.
        const auto perspective = driver->newFunctionWithName("defaultVertexShaderWithPerspectiveTransform");
        m_perspectiveTransformPipelineState = generator->generateCachedState(perspective, fragment);
        m_msaaPipelineState = generator->generateCachedState(perspective, fragment, true);
        m_projectionMatrix = std::make_shared<ZVKGpuBuffer>(kMatrixLength);
        m_preprocessingProjectionMatrix = std::make_shared<ZVKGpuBuffer>(kMatrixLength);
    });
}

// The projection works in the capture view's units, not in output pixels: a 400 by 300 view
// composed into an 800 by 600 output still places its views in 400 by 300. Without a capture view
// the rectangle is empty.
void ZVKRenderableViewsComposer::updateProjectionRectAndMatrix()
{
    const QWidget* capture = m_captureView;
    const double width = capture ? capture->width() : 0, height = capture ? capture->height() : 0;
    m_fullscreenProjectionRect = platform::Rect(0, 0, width, height);
    // Written into the existing buffer, so a renderer that was given m_projectionMatrix needs no
    // new call to setProjectionMatrix.
    ZVKCoordinatesHelper::projectionMatrixForOutputRect(m_fullscreenProjectionRect, floats(m_projectionMatrix));
}

// Can run again after cleanMetalRendering without another prepareRendering, since the pipeline
// states and matrix buffers are kept there.
void ZVKRenderableViewsComposer::initMetalRendering()
{
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        updateProjectionRectAndMatrix();
        // On failure no renderer is created here; while m_textureRenderer is null,
        // performRenderingPassesWithVideoTexture returns at once and listeners get nothing.
        if (ZVKMetalTextureCacheCreate(&m_texturesCache) != kZVKReturnSuccess)
            return;
        ZVKPixelBufferAttributes attributes;
        attributes.setPixelBufferWidth(std::uint64_t(m_outputWidth.load()), std::uint64_t(m_outputHeight.load()));
        attributes.pixelFormat = platform::kPixelFormat32BGRA;
        attributes.ioSurfaceProperties = true;
        m_metalBuffersCache = std::make_shared<ZVKMetalBuffersCache>();
        m_textureRenderer = ZVKMetalTextureRenderer::create();
        m_textureRenderer->configureWithOutputImageSize(outputVideoSize(), attributes, m_texturesCache);
        m_textureRenderer->setProjectionMatrix(m_projectionMatrix);
        // Gets no output size here: preprocessRenderableViewTexture configures it anew for the
        // size of each warped view. It has a matrix of its own so that those sizes do not disturb
        // the main projection.
        m_textureRendererPreprocessing = ZVKMetalTextureRenderer::create();
        m_textureRendererPreprocessing->setProjectionMatrix(m_preprocessingProjectionMatrix);
        // Its output is sampled as a texture by the main pass, so copying the pixels back to
        // memory would be wasted work.
        m_textureRendererPreprocessing->setReadsBackOutput(false);
    });
}

// Runs on the same queue as the passes, so it cannot pull the renderers away in the middle of a
// frame. Later frames stop at the null check in performRenderingPassesWithVideoTexture.
void ZVKRenderableViewsComposer::cleanMetalRendering()
{
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        ZVKMetalTextureCacheFlush(m_texturesCache, 0);
        m_texturesCache = nullptr;
        m_textureRenderer = nullptr;
        m_textureRendererPreprocessing = nullptr;
    });
}

// A returned buffer may be handed out by a later request, so callers must not write to it
// afterwards.
void ZVKRenderableViewsComposer::returnBuffers(std::vector<ZVKGpuBufferRef> buffers)
{
    for (const auto& buffer : buffers)
        m_metalBuffersCache->returnBuffer(buffer);
}

// Works in two stages: first every usable list entry is resolved to a texture, once per frame,
// then each pass picks its own entries from that result. The order of the list is kept and is the
// drawing order, first entry at the bottom.
void ZVKRenderableViewsComposer::performRenderingPassesWithVideoTexture(const ZVKTextureRef& videoTexture)
{
    if (!m_textureRenderer || !m_texturesCache)
        return;
    const std::vector<CompositionEntry> list = viewsToCompose();
    bool needPostprocessing = false;
    {
        // Read once under the lock, so all passes of this frame agree on it even if it is changed
        // meanwhile.
        std::lock_guard lock(m_needPostprocessingLock);
        needPostprocessing = m_needPostprocessing;
    }
    // Loaders stay here until the last pass is over, because the textures they supply are sampled
    // in every pass that draws their entry.
    std::vector<std::shared_ptr<ZVKPixelBufferMetalLoader>> loaders;
    std::vector<DrawEntry> entries;
    // Last frame's measurements become the lookup table and this frame's start empty.
    // inkedFractionOf copies over what is used again, so a buffer that is absent for one frame
    // drops out and the table cannot grow without end.
    std::swap(m_previousInkedBounds, m_inkedBounds);
    m_inkedBounds.clear();
    for (auto& item : list) {
        if (!item.ctx)
            continue;
        ZVKTextureRef texture;
        // The whole texture, in fractions of its size; narrowed only for pixel buffers whose ink
        // could be measured.
        platform::Rect inked { 0, 0, 1, 1 };
        switch (item.ctx->contentType()) {
        case ZVKRenderableViewContext::kContentTypeBlendoraOutput:
            texture = videoTexture;
            break;
        case ZVKRenderableViewContext::kContentTypePixelBuffer: {
            platform::PixelBuffer* buffer = item.ctx->pixelBuffer();
            // Taken before the upload so that the check after it can tell whether the pixels were
            // written in between.
            const std::uint64_t generation = buffer ? buffer->generation() : 0;
            auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
            if (!loader || !loader->loadPixelBuffer(buffer))
                continue;
            texture = loader->texture();
            loaders.push_back(std::move(loader));
            // Pixels written since the upload began may not be the ones uploaded: drawn whole.
            if (buffer->generation() == generation)
                inked = inkedFractionOf(*buffer);
            break;
        }
        case ZVKRenderableViewContext::kContentTypeTexture:
            texture = item.ctx->texture();
            break;
        default:
            continue;
        }
        if (!texture)
            continue;
        // A texture with a single level is replaced by a mipmapped copy. If no copy can be made
        // the original is drawn; if the copy's levels cannot be filled the entry is left out of
        // the frame.
        if (item.useMipmapping && texture->mipmapLevelCount() < 2) {
            if (auto mipmapped = ZVKTextureLoader::mipmappedTextureFromTexture(texture)) {
                if (!ZVKTextureLoader::makeMipmapLevelsForTexture(mipmapped))
                    continue;
                texture = mipmapped;
            }
        }
        entries.push_back({ std::move(item), std::move(texture), inked });
    }

    const std::uint64_t passes = m_renderingPasses.load();
    platform::Point offset, scale;
    const auto listeners = m_listenersHashTable.allObjects();
    // One listener that needs bytes is enough to have every pass of this frame read back, and to
    // rule out forwarding the mixer's frame.
    const bool needsBytes = std::any_of(listeners.begin(), listeners.end(),
        [](const auto& listener) { return listener->videoRenderableViewsComposerNeedsPixelBytes(); });
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        // The bit repeats every 32 passes: pass 1 and pass 33 both test bit 1. For pass 31 the
        // 32-bit value is negative and is sign-extended, so the mask covers bits 31 to 63.
        const std::int64_t passBit = std::int64_t(std::int32_t(1u << (pass % 32)));
        // The mixer's frame alone, unchanged: handed on by reference instead of drawn again. Only
        // to listeners that sample it as a texture: its bytes land after the mixer's frame ends.
        if (!needPostprocessing && !needsBytes) {
            // Forwarding is possible only when exactly one entry is visible in this pass. Sizes
            // are compared as float, so a width too small for a float counts as zero.
            const DrawEntry* only = nullptr;
            int drawn = 0;
            for (const auto& draw : entries)
                if ((draw.entry.renderPass & std::uint64_t(passBit)) != 0 && float(draw.entry.renderableViewWidth) > 0
                    && float(draw.entry.renderableViewHeight) > 0) {
                    only = &draw;
                    ++drawn;
                }
            platform::PixelBuffer* mixerFrame = m_blendora->outputPixelBuffer();
            // The count is tested first because `only` is null when nothing is visible. The sizes
            // must match in pixels as well: a 1280 by 720 mixer frame cannot stand in for a 1920
            // by 1080 output.
            if (drawn == 1 && drawsTheMixerFrameUnchanged(*only) && mixerFrame
                && mixerFrame->width() == int(m_outputWidth.load())
                && mixerFrame->height() == int(m_outputHeight.load()) && only->texture
                && only->texture->width() == mixerFrame->width() && only->texture->height() == mixerFrame->height()) {
                // Holds a reference of its own for as long as the listeners are being called.
                PixelBufferRef frame = PixelBufferRef::retain(mixerFrame);
                ++m_elidedPasses;
                for (const auto& listener : listeners)
                    listener->videoRenderableViewsComposerPreviewVideoFrameAvailable(this, frame.get());
                for (const auto& listener : listeners) {
                    if (listener->wantsPostprocessingParameters())
                        listener->videoRenderableViewsComposerVideoFrameAvailable(
                            this, frame.get(), pass, offset, scale);
                    else
                        listener->videoRenderableViewsComposerVideoFrameAvailable(this, frame.get(), pass);
                }
                continue;
            }
        }
        // Set for every pass ahead of startRendering, as the listeners' needs may differ from
        // those of the previous frame.
        m_textureRenderer->setReadsBackOutput(needsBytes);
        const bool started = m_textureRenderer->startRendering();
        const std::int64_t bit = std::int64_t(std::int32_t(1u << (pass % 32)));
        const auto drawnInPass = [bit](const DrawEntry& draw) {
            return (draw.entry.renderPass & std::uint64_t(bit)) != 0 && float(draw.entry.renderableViewWidth) > 0
                && float(draw.entry.renderableViewHeight) > 0;
        };
        // The mixer's frame unchanged at the bottom covers the whole output: copied, which costs a
        // memory copy where clearing and drawing it cost two full-frame passes of the rasteriser.
        const auto bottom = std::find_if(entries.begin(), entries.end(), drawnInPass);
        const DrawEntry* copied = nullptr;
        // An entry that postprocessing sets aside must not be copied here, or it would be scaled
        // and moved with the rest. If the copy is refused, `copied` stays null and the pass clears
        // the background and draws the entry as usual.
        if (started && bottom != entries.end() && !(bottom->entry.ignoreAnimationOnPostprocessing && needPostprocessing)
            && drawsTheMixerFrameUnchanged(*bottom) && m_textureRenderer->renderOpaqueCopyOfTexture(bottom->texture))
            copied = &*bottom;
        if (started && !copied)
            m_textureRenderer->renderBackgroundColor();
        PixelBufferRef frame = PixelBufferRef::retain(m_textureRenderer->outputPixelBuffer());
        // Points into `entries`, which is not changed once the passes have begun.
        std::vector<const DrawEntry*> setAside;
        for (const auto& draw : entries) {
            const auto& entry = draw.entry;
            if (!drawnInPass(draw))
                continue;
            if (entry.ignoreAnimationOnPostprocessing && needPostprocessing) {
                setAside.push_back(&draw);
                continue;
            }
            // Read before the check for the copied entry, so that entry's values count too. When
            // several visible entries carry a value, the one latest in the list wins.
            if (entry.postprocessingOffset)
                offset = *entry.postprocessingOffset;
            if (entry.postprocessingScale)
                scale = *entry.postprocessingScale;
            if (!started || &draw == copied)
                continue;
            // A null intermediate means the warped view could not be prepared; it is left out and
            // the other entries are still drawn.
            if (isIdentity(entry.perspectiveTransform)) {
                renderWithParameters(draw);
            } else if (auto intermediate = preprocessRenderableViewTexture(draw)) {
                renderIntermediateTexture(draw, intermediate);
            }
        }
        if (started) {
            m_textureRenderer->completeRenderingWithHandler(nullptr, true);
            if (needsBytes)
                ++m_readbackPasses;
        }
        if (frame) {
            // The preview gets the composed frame before postprocessing; the main callback below
            // gets the postprocessed one if there is one.
            for (const auto& listener : listeners)
                listener->videoRenderableViewsComposerPreviewVideoFrameAvailable(this, frame.get());
        }
        // Replaces `frame` on success. If the second pass cannot start, `frame` still holds the
        // composed picture and that is delivered.
        if (needPostprocessing && started && frame)
            postprocessPass(m_textureRenderer->outputTexture(), setAside, offset, scale, frame);
        if (frame) {
            for (const auto& listener : listeners) {
                if (listener->wantsPostprocessingParameters())
                    listener->videoRenderableViewsComposerVideoFrameAvailable(this, frame.get(), pass, offset, scale);
                else
                    listener->videoRenderableViewsComposerVideoFrameAvailable(this, frame.get(), pass);
            }
        }
    }
    for (auto& loader : loaders)
        loader->unloadPixelBuffer();
}

// Decides both whether a frame can be forwarded and whether it can be copied at the bottom, so any
// new per-view effect must be tested here too or it would be lost on those two routes. Sizes are
// compared exactly; a view half a point narrower than the capture view is drawn as an ordinary
// sprite.
bool ZVKRenderableViewsComposer::drawsTheMixerFrameUnchanged(const DrawEntry& draw) const
{
    const auto& entry = draw.entry;
    const auto& ctx = entry.ctx;
    const platform::Size capture = m_fullscreenProjectionRect.size;
    return ctx->contentType() == ZVKRenderableViewContext::kContentTypeBlendoraOutput
        && entry.perspectiveTransform == platform::Transform3D {} && entry.renderableViewWidth == capture.width
        && entry.renderableViewHeight == capture.height
        && entry.renderableViewBoundsRelativeCaptureView == platform::Rect(0, 0, capture.width, capture.height)
        && ctx->alpha() == 1 && ctx->layerCropRect() == platform::Rect(0, 0, 1, 1)
        && ctx->transform() == platform::AffineTransform::identity() && !ctx->horizontallyFlipped()
        && !ctx->verticallyFlipped() && ctx->contentsOrientation() == 4 && !ctx->customPipelineState()
        && !ctx->renderCustomizationHandler() && ctx->customPixelBuffers().empty()
        && entry.renderablePadding == platform::EdgeInsets {} && !entry.useMipmapping;
}

// Scanning the pixels is the costly part, so a result is reused while the same buffer keeps the
// same generation. For a 200 by 100 buffer with ink from x 50 to 100 and y 20 to 40, the margin
// widens it to 48 to 102 and 18 to 42, giving origin (0.24, 0.18) and size (0.27, 0.24).
platform::Rect ZVKRenderableViewsComposer::inkedFractionOf(const platform::PixelBuffer& buffer)
{
    const std::uint64_t generation = buffer.generation();
    for (const auto& known : m_previousInkedBounds)
        if (known.buffer == &buffer && known.generation == generation) {
            // Carried into this frame's list so that it is still found after the next swap.
            m_inkedBounds.push_back(known);
            return known.fraction;
        }
    // Finds a buffer first measured earlier in this same frame, when two views show it.
    for (const auto& known : m_inkedBounds)
        if (known.buffer == &buffer && known.generation == generation)
            return known.fraction;
    const platform::Rect inked = ZVKInkedBoundsOfPixelBuffer(buffer);
    const double width = buffer.width(), height = buffer.height();
    platform::Rect fraction; // nothing inked
    if (inked.width() > 0 && inked.height() > 0) {
        // The texels around the ink still show in what linear filtering samples beside them.
        constexpr double kMarginTexels = 2;
        // Clamped to the buffer, so that the margin cannot push the fractions below 0 or above 1.
        const double x0 = std::max(0.0, inked.minX() - kMarginTexels);
        const double y0 = std::max(0.0, inked.minY() - kMarginTexels);
        const double x1 = std::min(width, inked.maxX() + kMarginTexels);
        const double y1 = std::min(height, inked.maxY() + kMarginTexels);
        fraction = platform::Rect(x0 / width, y0 / height, (x1 - x0) / width, (y1 - y0) / height);
    }
    // Empty results are kept as well; a clear canvas is not scanned again until its generation
    // changes.
    m_inkedBounds.push_back({ &buffer, generation, fraction });
    return fraction;
}

// True when a fraction of the texture is the same fraction of the view, which is what lets
// renderWithParameters use the ink as a crop.
bool ZVKRenderableViewsComposer::drawsItsInkAlone(const DrawEntry& draw) const
{
    const auto& entry = draw.entry;
    const auto& ctx = entry.ctx;
    // The composer's own state blends: a clear texel leaves what is under it. A custom state,
    // handler or buffer may sample or write anything.
    if (ctx->contentType() != ZVKRenderableViewContext::kContentTypePixelBuffer || !draw.texture || entry.useMipmapping
        || ctx->contentsOrientation() != 4 || ctx->customPipelineState() || ctx->renderCustomizationHandler()
        || !ctx->customPixelBuffers().empty() || entry.renderablePadding != platform::EdgeInsets {})
        return false;
    // Stretching maps the texture's edges onto the view's edges, so fractions agree whatever the
    // two shapes are.
    if (ctx->contentMode() == ZVKContentModeScaleToFill)
        return true;
    // Filled or fitted, the texture lands as it lies only with the view's shape, within a texel.
    const double textureWidth = draw.texture->width(), textureHeight = draw.texture->height();
    const double viewWidth = entry.renderableViewWidth, viewHeight = entry.renderableViewHeight;
    if (textureWidth <= 0 || textureHeight <= 0 || viewWidth <= 0 || viewHeight <= 0)
        return false;
    // A 1000 by 500 texture in a 400 by 200 view gives 1000 - 500 * 400 / 200 = 0 and passes. In a
    // 400 by 201 view the first difference is about 5 texels, so the whole view is drawn.
    return std::abs(textureWidth - textureHeight * viewWidth / viewHeight) <= 1
        && std::abs(textureHeight - textureWidth * viewHeight / viewWidth) <= 1;
}

// Also called by postprocessPass for the entries set aside. Those may have a perspective, which is
// then applied directly in this draw, with no intermediate texture.
void ZVKRenderableViewsComposer::renderWithParameters(const DrawEntry& draw)
{
    const auto& entry = draw.entry;
    const auto& ctx = entry.ctx;
    if (float(entry.renderableViewWidth) <= 0 || float(entry.renderableViewHeight) <= 0)
        return;
    // A mostly clear view (a drawing canvas over the whole frame) is drawn over its ink alone:
    // the rasteriser's work follows the ink, not the view's size.
    platform::Rect crop = ctx->layerCropRect();
    if (drawsItsInkAlone(draw)) {
        // The crop counts in the view, the ink in the texture: a flip mirrors one in the other.
        platform::Rect ink = draw.inkedFraction;
        // Ink starting at 0.1 with width 0.2 ends at 0.3, so in the mirrored view it starts at 1 -
        // 0.3 = 0.7.
        if (ctx->horizontallyFlipped())
            ink.origin.x = 1 - (ink.origin.x + ink.size.width);
        if (ctx->verticallyFlipped())
            ink.origin.y = 1 - (ink.origin.y + ink.size.height);
        crop = intersection(crop, ink);
        // Nothing inked lies inside the crop, so the draw would leave no mark.
        if (crop.width() <= 0 || crop.height() <= 0)
            return;
    }
    const SpritePlacement placement { m_fullscreenProjectionRect.size, entry.renderableViewBoundsRelativeCaptureView,
        ctx->transform(), ctx->contentsOrientation(), ctx->contentMode(), crop };
    auto state = ctx->customPipelineState();
    drawPerspectiveSprite(*m_textureRenderer, draw, placement, state ? state : m_perspectiveTransformPipelineState);
}

// Draws the view, warped, into a multisampled target of the view's own size, and returns that for
// renderIntermediateTexture to place. A null result tells the caller to leave the view out. The
// renderer is shared by all warped views, so the result is meant to be used before the next one is
// prepared.
ZVKTextureRef ZVKRenderableViewsComposer::preprocessRenderableViewTexture(const DrawEntry& draw)
{
    const auto& entry = draw.entry;
    const auto& ctx = entry.ctx;
    auto* generator = ZVKMetalDriver::sharedDriver()->pipelineStateGenerator();
    ZVKRenderPipelineStateRef state = ctx->customPipelineState();
    // The target is multisampled and a pipeline state must match its target's sample count, so a
    // custom state built without multisampling cannot be used.
    if (state && !generator->generatedStateIsUsesMSAA(state))
        return nullptr;
    if (!state)
        state = m_msaaPipelineState;
    const double w = entry.renderableViewWidth, h = entry.renderableViewHeight;
    ZVKPixelBufferAttributes attributes;
    attributes.setPixelBufferWidth(std::uint64_t(w), std::uint64_t(h));
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    attributes.ioSurfaceProperties = true;
    if (!m_textureRendererPreprocessing->configureWithOutputImageSize({ w, h }, attributes, m_texturesCache, true)
        || !m_textureRendererPreprocessing->startRendering())
        return nullptr;
    // The size differs from view to view, so the matrix is rewritten before each draw; the
    // renderer already holds this buffer.
    ZVKCoordinatesHelper::projectionMatrixForOutputRect(
        platform::Rect(0, 0, w, h), floats(m_preprocessingProjectionMatrix));
    // The view's own frame, unmoved and uncropped: the pass draws it warped where it stands.
    const SpritePlacement placement { { w, h }, platform::Rect(0, 0, w, h), platform::AffineTransform::identity(), 4,
        ZVKContentModeScaleToFill, platform::Rect(0, 0, 1, 1) };
    drawPerspectiveSprite(*m_textureRendererPreprocessing, draw, placement, state);
    m_textureRendererPreprocessing->completeRenderingWithHandler(nullptr, true);
    return m_textureRendererPreprocessing->outputTexture();
}

// Shared by the direct draw and the preprocessing pass. The placement says where and how the
// sprite lies, while flips, opacity, padding and perspective come from the entry itself in both
// cases.
void ZVKRenderableViewsComposer::drawPerspectiveSprite(ZVKMetalTextureRenderer& renderer, const DrawEntry& draw,
    const SpritePlacement& placement, const ZVKRenderPipelineStateRef& state)
{
    const auto& entry = draw.entry;
    const auto& ctx = entry.ctx;
    auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto coordinates
        = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    auto opacity = m_metalBuffersCache->requestBufferOfLength(4);
    auto perspective = m_metalBuffersCache->requestBufferOfLength(kMatrixLength);
    auto translation = m_metalBuffersCache->requestBufferOfLength(kMatrixLength);
    ZVKCoordinatesHelper::spriteCoordinatesForRectWithRenderingDimensions(placement.frameSize,
        { entry.renderableViewWidth, entry.renderableViewHeight }, placement.transform, placement.contentsOrientation,
        placement.contentMode, ctx->verticallyFlipped(), ctx->horizontallyFlipped(),
        { double(draw.texture->width()), double(draw.texture->height()) }, placement.cropRect, entry.renderablePadding,
        floats(vertices), floats(coordinates));
    // The view's custom buffers follow its texture as inputs, loaded for this draw only.
    const auto custom = ctx->customPixelBuffers();
    std::vector<std::shared_ptr<ZVKPixelBufferMetalLoader>> loaders;
    // The view's texture is input 0 and custom buffer i is input i + 1: with three custom buffers
    // the count is 4 and they take inputs 1 to 3.
    renderer.setInputTexturesCount(1 + custom.size());
    renderer.setInputTexture(draw.texture, 0);
    for (std::size_t i = 0; i < custom.size(); ++i) {
        auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
        if (loader && loader->loadPixelBuffer(custom[i].get()))
            renderer.setInputTexture(loader->texture(), i + 1);
        // Kept even when null, which is why the unloading loop tests each loader.
        loaders.push_back(std::move(loader));
    }
    renderer.setRenderPipelineState(state);
    writeFloat(opacity, ctx->alpha());
    ZVKCoordinatesHelper::perspectiveTransform3D(entry.perspectiveTransform, floats(perspective));
    ZVKCoordinatesHelper::positionTranslationForViewFrame(
        placement.viewFrame, placement.frameSize, floats(translation));
    auto handler = ctx->renderCustomizationHandler();
    renderer.renderSpriteWithPrimitivesOfType(
        ZVKCoordinatesHelper::spritePrimitiveType, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, coordinates,
        opacity,
        [translation, perspective, handler](ZVKRenderCommandEncoder& encoder) {
            // Both matrices are bound before the view's handler runs, so the handler can add
            // bindings or replace these. The lambda holds the buffers by value.
            encoder.setVertexBuffer(translation, 0, kPositionTranslationIndex);
            encoder.setVertexBuffer(perspective, 0, kPerspectiveIndex);
            if (handler)
                handler(encoder);
        },
        nullptr);
    for (auto& loader : loaders)
        if (loader)
            loader->unloadPixelBuffer();
    returnBuffers({ vertices, coordinates, opacity, perspective, translation });
}

// Second half of drawing a warped view. The warp is already in the pixels, so the state that only
// translates is enough and no perspective matrix is bound.
void ZVKRenderableViewsComposer::renderIntermediateTexture(const DrawEntry& draw, const ZVKTextureRef& texture)
{
    const auto& entry = draw.entry;
    const auto& ctx = entry.ctx;
    auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto coordinates
        = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    auto opacity = m_metalBuffersCache->requestBufferOfLength(4);
    auto translation = m_metalBuffersCache->requestBufferOfLength(kMatrixLength);
    // Both flips are passed as false because drawPerspectiveSprite has already applied them; a
    // second flip would undo the first. The transform and crop were left out there and are applied
    // here.
    ZVKCoordinatesHelper::spriteCoordinatesForRectWithRenderingDimensions(m_fullscreenProjectionRect.size,
        { entry.renderableViewWidth, entry.renderableViewHeight }, ctx->transform(), ctx->contentsOrientation(),
        ctx->contentMode(), false, false, { double(texture->width()), double(texture->height()) }, ctx->layerCropRect(),
        entry.renderablePadding, floats(vertices), floats(coordinates));
    // An earlier sprite with custom buffers may have raised the count on this same renderer.
    m_textureRenderer->setInputTexturesCount(1);
    m_textureRenderer->setInputTexture(texture, 0);
    m_textureRenderer->setRenderPipelineState(m_positionTranslationPipelineState);
    writeFloat(opacity, ctx->alpha());
    ZVKCoordinatesHelper::positionTranslationForViewFrame(
        entry.renderableViewBoundsRelativeCaptureView, m_fullscreenProjectionRect.size, floats(translation));
    auto handler = ctx->renderCustomizationHandler();
    m_textureRenderer->renderSpriteWithPrimitivesOfType(
        ZVKCoordinatesHelper::spritePrimitiveType, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, coordinates,
        opacity,
        [translation, handler](ZVKRenderCommandEncoder& encoder) {
            encoder.setVertexBuffer(translation, 0, kPositionTranslationIndex);
            if (handler)
                handler(encoder);
        },
        nullptr);
    returnBuffers({ vertices, coordinates, opacity, translation });
}

// Starts the main renderer a second time, with the first pass's output as its input. `frame` is
// changed only at the end, so an early return leaves the caller's composed frame in place.
void ZVKRenderableViewsComposer::postprocessPass(const ZVKTextureRef& composed,
    const std::vector<const DrawEntry*>& setAside, platform::Point offset, platform::Point scale, PixelBufferRef& frame)
{
    if (!composed || !m_textureRenderer->startRendering())
        return;
    m_textureRenderer->renderBackgroundColor();
    const platform::Size dimensions = m_fullscreenProjectionRect.size;
    const double W = dimensions.width, H = dimensions.height;
    auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto coordinates
        = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    auto translation = m_metalBuffersCache->requestBufferOfLength(kMatrixLength);
    // The composed frame, scaled and moved as the container's animation has it, in the capture
    // view's points (the projection's space).
    platform::AffineTransform transform = platform::AffineTransform::scale(scale.x, scale.y);
    // Keeps the edge at H fixed while scaling. With H 720 and a scale of 0.5, ty grows by 360, so
    // 0 maps to 360 and 720 stays at 720.
    transform.ty += H - H * scale.y;
    ZVKCoordinatesHelper::spriteCoordinatesForRectWithRenderingDimensions(dimensions, { W, H }, transform, 4,
        ZVKContentModeScaleToFill, false, false, { double(composed->width()), double(composed->height()) },
        platform::Rect(0, 0, 1, 1), floats(vertices), floats(coordinates));
    ZVKCoordinatesHelper::positionTranslationForViewFrame(
        platform::Rect(offset.x, offset.y, W, H), dimensions, floats(translation));
    m_textureRenderer->setInputTexturesCount(1);
    m_textureRenderer->setInputTexture(composed, 0);
    m_textureRenderer->setRenderPipelineState(m_positionTranslationPipelineState);
    m_textureRenderer->renderSpriteWithPrimitivesOfType(
        ZVKCoordinatesHelper::spritePrimitiveType, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, coordinates,
        [translation](
            ZVKRenderCommandEncoder& encoder) { encoder.setVertexBuffer(translation, 0, kPositionTranslationIndex); },
        nullptr);
    // Drawn after the composed picture, hence on top of it whatever their place in the list, and
    // without the animation's scale and offset.
    for (const auto* draw : setAside)
        renderWithParameters(*draw);
    m_textureRenderer->completeRenderingWithHandler(nullptr, true);
    returnBuffers({ vertices, coordinates, translation });
    // Taken after the pass is completed, so the caller delivers the finished picture.
    frame = PixelBufferRef::retain(m_textureRenderer->outputPixelBuffer());
}

platform::Size ZVKRenderableViewsComposer::outputVideoSize() const
{
    return { m_outputWidth.load(), m_outputHeight.load() };
}

// Returns a copy made under the lock, so a frame is drawn from one fixed list and the lock is not
// held while rendering.
std::vector<ZVKRenderableViewsComposer::CompositionEntry> ZVKRenderableViewsComposer::viewsToCompose() const
{
    std::lock_guard lock(m_viewsToComposeLock);
    return m_viewsToCompose;
}
