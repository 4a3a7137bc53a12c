/*
 * Turns composition requests into finished frames on the driver's video processing queue.
 * processRequest picks the layers active at the requested time, descriptionForLayer and
 * placementForLayer work out what each shows and where, and renderFrames draws them in list order
 * into the texture renderer's output. When a step fails, restoreRequest answers with an earlier or
 * blank frame if it can, and with an error otherwise. The renderer, the texture cache and the last
 * frame kept per track carry over between requests and rely on the queue running them one at a
 * time.
 */
#include "OrbiskCorvex/output/composition/_ZVKCustomVideoCompositor.h"

#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/gpu/ZVKPipelineStateGenerator.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionWatermark.h"

#include <cstring>

namespace {

// placementForLayer has no case for this type, so both clips keep the full frame at full opacity.
// The type only changes the drawing order in processRequest.
constexpr std::int64_t kCustomVideoTransitionType = 10;

// Shared by the renderer's output and the blank frame in restoreRequest, so consumers get the same
// pixel format from both. Fractional sizes are cut to whole pixels.
ZVKPixelBufferAttributes outputAttributes(platform::Size size)
{
    ZVKPixelBufferAttributes attributes;
    attributes.ioSurfaceProperties = true;
    attributes.setPixelBufferWidth(std::uint64_t(size.width), std::uint64_t(size.height));
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    return attributes;
}

} // namespace

// Returns null without a driver or when either pipeline state can't be made, so the drawing code
// can use both without checking. The object has to be owned by a shared_ptr, because the request
// methods call shared_from_this.
std::shared_ptr<_ZVKCustomVideoCompositor> _ZVKCustomVideoCompositor::create()
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return nullptr;
    std::shared_ptr<_ZVKCustomVideoCompositor> compositor(new _ZVKCustomVideoCompositor());
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        compositor->m_metalBuffersCache = std::make_shared<ZVKMetalBuffersCache>();
        auto* generator = driver->pipelineStateGenerator();
        // The sprite's opacity reaches the fragment only through the per-vertex opacity stream.
        const auto vertex = driver->newFunctionWithName("vertexShaderWithPerVertexOpacity");
        compositor->m_defaultPipelineState = generator->generateCachedState(vertex, nullptr);
        compositor->m_alphaLayerPipelineState
            = generator->generateCachedState(vertex, driver->newFunctionWithName("transparentMaskFragmentShader"));
    });
    if (!compositor->m_defaultPipelineState || !compositor->m_alphaLayerPipelineState)
        return nullptr;
    return compositor;
}

_ZVKCustomVideoCompositor::~_ZVKCustomVideoCompositor()
{
    // Requests hold us until they have run, so nothing of ours is queued any more.
    deinitMetal();
    m_lastRenderedFrameByTrackId.clear();
}

// Returns at once; the answer comes later through the request's callbacks, on the processing
// queue. The queued work holds both the compositor and the request, so the caller may drop either.
void _ZVKCustomVideoCompositor::startVideoCompositionRequest(std::shared_ptr<ZVKVideoCompositionRequest> request)
{
    if (!request)
        return;
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue(
        [self = shared_from_this(), request = std::move(request)] { self->processRequest(*request); });
}

void _ZVKCustomVideoCompositor::cancelAllPendingVideoCompositionRequests()
{
    // Set right away rather than on the queue, so that requests already waiting see it. If A is
    // past its check and B and C are waiting, A still delivers its frame while B and C are
    // answered as cancelled. A request queued after the reset below runs normally.
    m_shouldCancelAllRequests = true;
    // The queue is serial: this runs after every request queued before it.
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue(
        [self = shared_from_this()] { self->m_shouldCancelAllRequests = false; });
}

// Names the track whose picture fills the output unchanged at this time, or nothing if any
// compositing is needed. That takes exactly one active layer, no watermark, no alpha layer and a
// placement that covers the frame uncropped at full opacity. The source frame's size isn't looked
// at here, so a picture of another size would still need scaling.
std::optional<std::int32_t> _ZVKCustomVideoCompositor::untouchedTrackAtTime(
    const _ZVKVideoCompositionMainInstruction& instruction, platform::MediaTime time, platform::Size renderSize)
{
    if (instruction.watermark)
        return std::nullopt;
    const _ZVKVideoCompositionLayerInstruction* only = nullptr;
    for (const auto& layer : instruction.layerInstructions) {
        if (!layer.timeRange.containsTime(time))
            continue;
        if (only)
            return std::nullopt;
        only = &layer;
    }
    // Orientation 4 is also what renderFrames requires before it copies a picture instead of
    // drawing it.
    if (!only || only->containsAlphaChannel || only->orientation != 4)
        return std::nullopt;
    const LayerPlacement placement = placementForLayer(*only, time, renderSize);
    if (placement.renderRect != platform::Rect(0, 0, renderSize.width, renderSize.height)
        || placement.cropRect != platform::Rect(0, 0, 1, 1) || placement.opacity != 1)
        return std::nullopt;
    return only->trackID;
}

// Runs from 0 at the start of the range towards 1 at its end: for a range from 8 s lasting 2 s,
// time 9 s gives 0.5. The result isn't clamped, so callers check first that the range contains the
// time. A range without length gives 0.
double _ZVKCustomVideoCompositor::progressAtCompositionTime(
    platform::MediaTime time, const platform::MediaTimeRange& range)
{
    const double length = range.duration.seconds();
    return length > 0 ? (time.seconds() - range.start.seconds()) / length : 0;
}

// Works out where a layer sits and how opaque it is, from whichever transition covers the time;
// outside transitions it fills the frame. `outgoing` means the layer is in its end transition, so
// the two clips of a pair run through the same case with opposite roles.
_ZVKCustomVideoCompositor::LayerPlacement _ZVKCustomVideoCompositor::placementForLayer(
    const _ZVKVideoCompositionLayerInstruction& layer, platform::MediaTime time, platform::Size renderSize)
{
    const double W = renderSize.width, H = renderSize.height;
    LayerPlacement placement;
    placement.renderRect = platform::Rect(0, 0, W, H);
    std::int64_t type = 0;
    double p = 0;
    bool outgoing = false;
    bool inTransition = false;
    if (layer.startTransition) {
        const platform::MediaTimeRange range { layer.timeRange.start, layer.startTransition->duration };
        if (range.containsTime(time)) {
            type = layer.startTransition->type;
            p = progressAtCompositionTime(time, range);
            inTransition = true;
        }
    }
    // Checked second, so the end transition wins where both overlap. In a 2 s clip with 1.5 s
    // transitions at both ends, the stretch from 0.5 s to 1.5 s is treated as outgoing.
    if (layer.endTransition) {
        const platform::MediaTimeRange range { layer.timeRange.end() - layer.endTransition->duration,
            layer.endTransition->duration };
        if (range.containsTime(time)) {
            type = layer.endTransition->type;
            p = progressAtCompositionTime(time, range);
            outgoing = true;
            inTransition = true;
        }
    }
    if (!inTransition)
        return placement;
    platform::Rect& r = placement.renderRect;
    switch (type) {
    case 1:
        // At p = 0.25 the incoming clip has opacity 0.25 and the outgoing one 0.75.
        placement.opacity = outgoing ? 1 - p : p;
        break;
    // In types 2 to 5 only the incoming clip changes, by sliding in or growing, while the outgoing
    // one keeps the full frame. With W = 1920 and p = 0.25, type 2 puts the incoming clip at x =
    // 1440, and type 3 makes it 480 wide.
    case 2:
        if (!outgoing)
            r.origin.x = W * (1 - p);
        break;
    case 3:
        if (!outgoing)
            r.size.width = W * p;
        break;
    case 4:
        if (!outgoing)
            r.origin.y = H * (1 - p);
        break;
    case 5:
        if (!outgoing)
            r.size.height = H * p;
        break;
    // In types 6 to 9 both clips move together, edge to edge. With H = 1080 and p = 0.25, type 6
    // puts the outgoing clip at y = -270, so it ends at 810, exactly where the incoming one
    // begins.
    case 6:
        r.origin.y = outgoing ? -H * p : H * (1 - p);
        break;
    case 7:
        r.origin.y = outgoing ? H * p : -H * (1 - p);
        break;
    case 8:
        r.origin.x = outgoing ? W * p : -W * (1 - p);
        break;
    case 9:
        r.origin.x = outgoing ? -W * p : W * (1 - p);
        break;
    default:
        break;
    }
    return placement;
}

// Reads tx and ty as offsets of the centre in fractions of the output, and a and d as scale; b and
// c are ignored, so rotation and skew have no effect. For a 1000 × 500 output with a = d = 0.2 and
// tx = ty = 0.3, the rect is at (700, 50) and 200 × 100 in size. A positive ty lowers y.
platform::Rect _ZVKCustomVideoCompositor::frameFromTransform(
    const platform::AffineTransform& transform, platform::Size renderSize)
{
    const double W = renderSize.width, H = renderSize.height;
    return platform::Rect(W * transform.tx + W / 2 - W * transform.a / 2,
        -H * transform.ty + H / 2 - H * transform.d / 2, W * transform.a, H * transform.d);
}

// Gathers what renderFrames needs for one layer. Fails only if the track has no frame now and none
// was seen before. The remembered frame stays referenced until a newer one replaces it or the
// compositor goes away.
bool _ZVKCustomVideoCompositor::descriptionForLayer(const _ZVKVideoCompositionLayerInstruction& layer,
    const ZVKVideoCompositionRequest& request, FrameDescription& description)
{
    PixelBufferRef frame = request.sourceFrameByTrackID(layer.trackID);
    if (frame) {
        m_lastRenderedFrameByTrackId[layer.trackID] = frame;
    } else {
        // A track without a frame at this time keeps showing its last one.
        const auto found = m_lastRenderedFrameByTrackId.find(layer.trackID);
        if (found == m_lastRenderedFrameByTrackId.end())
            return false;
        frame = found->second;
    }
    const LayerPlacement placement = placementForLayer(layer, request.compositionTime, request.renderSize);
    description.frameToRender = frame;
    description.renderRect = placement.renderRect;
    description.cropRect = placement.cropRect;
    description.opacity = placement.opacity;
    description.alphaLayerIncluded = layer.containsAlphaChannel;
    description.contentMode = ZVKContentModeAspectFill;
    description.orientation = layer.orientation;
    return true;
}

void _ZVKCustomVideoCompositor::processRequest(ZVKVideoCompositionRequest& request)
{
    // Checked when the request runs, not when it is queued, which is how a cancel reaches waiting
    // requests.
    if (m_shouldCancelAllRequests) {
        if (request.finishCancelledRequest)
            request.finishCancelledRequest();
        return;
    }
    if (!request.instruction) {
        restoreRequest(request, "Invalid video composition custom instruction");
        return;
    }
    const auto& instruction = *request.instruction;
    const platform::MediaTime t = request.compositionTime;
    // The pointers lead into the instruction, which the request keeps alive for the whole call.
    // Their order is the drawing order, later ones on top.
    std::vector<const _ZVKVideoCompositionLayerInstruction*> active;
    for (const auto& layer : instruction.layerInstructions) {
        if (layer.timeRange.containsTime(t))
            active.push_back(&layer);
    }
    // The outgoing clip of a custom video transition is drawn over the incoming one.
    if (active.size() >= 2 && active.front()->endTransition
        && active.front()->endTransition->type == kCustomVideoTransitionType) {
        // Moves the first layer to the end, so [A, B] becomes [B, A] and A is drawn last.
        active.push_back(active.front());
        active.erase(active.begin());
    }
    // After the last clip its last frame repeats.
    if (active.empty() && !instruction.layerInstructions.empty()
        && t >= instruction.layerInstructions.back().timeRange.end())
        active.push_back(&instruction.layerInstructions.back());
    // Reached in a gap between clips, before the first one, or with no layers at all.
    if (active.empty()) {
        restoreRequest(request, "No tracks present for the time");
        return;
    }
    std::vector<FrameDescription> frames;
    for (const auto* layer : active) {
        FrameDescription description;
        if (!descriptionForLayer(*layer, request, description)) {
            restoreRequest(request, "Invalid videoFrame in custom video compositor");
            return;
        }
        frames.push_back(std::move(description));
    }
    if (const auto& watermark = instruction.watermark) {
        FrameDescription description;
        description.frameToRender = request.sourceFrameByTrackID(watermark->trackID());
        // Unlike a layer, the watermark has no remembered frame to fall back on, so a missing
        // picture fails the whole request.
        if (!description.frameToRender) {
            restoreRequest(request, "Invalid videoFrame of watermark");
            return;
        }
        description.renderRect = frameFromTransform(watermark->transform(), request.renderSize);
        description.opacity = watermark->opacity;
        description.alphaLayerIncluded = watermark->videoContainsAlpha();
        description.contentMode = watermark->contentMode;
        description.orientation = 4;
        // Added last, so the watermark is drawn over the clips.
        frames.push_back(std::move(description));
    }
    // A pass lets go of the renderer's last output before it asks the pool for a buffer; when
    // consumers hold every pooled buffer, that last output is what the request gets.
    PixelBufferRef previous;
    if (m_textureRenderer && m_textureRenderer->outputPixelBuffer())
        previous = PixelBufferRef::retain(m_textureRenderer->outputPixelBuffer());
    // `previous` goes in by reference because renderFrames may give it up to free a buffer.
    // Whatever is left of it afterwards is passed to restoreRequest below.
    if (renderFrames(frames, request.renderSize, previous) && m_textureRenderer
        && m_textureRenderer->outputPixelBuffer()) {
        if (request.finishWithComposedVideoFrame)
            request.finishWithComposedVideoFrame(PixelBufferRef::retain(m_textureRenderer->outputPixelBuffer()));
        return;
    }
    restoreRequest(request, "Custom video compositor rendering error", previous);
}

// Builds the texture cache and a renderer for one output size; renderFrames calls it again when
// the size changes.
bool _ZVKCustomVideoCompositor::initMetal(platform::Size size)
{
    ZVKMetalTextureCacheCreate(&m_texturesCache);
    m_textureRenderer = ZVKMetalTextureRenderer::create();
    if (!m_texturesCache || !m_textureRenderer
        || !m_textureRenderer->configureWithOutputImageSize(size, outputAttributes(size), m_texturesCache)) {
        // A null renderer makes the next request try the setup again instead of drawing with one
        // half configured.
        m_textureRenderer = nullptr;
        return false;
    }
    return true;
}

// Drops only the texture cache. The renderer stays until initMetal replaces it, so after a size
// change the two calls have to follow each other.
void _ZVKCustomVideoCompositor::deinitMetal()
{
    if (m_texturesCache) {
        ZVKMetalTextureCacheFlush(m_texturesCache, 0);
        m_texturesCache = nullptr;
    }
}

bool _ZVKCustomVideoCompositor::renderFrames(
    const std::vector<FrameDescription>& frames, platform::Size size, PixelBufferRef& previous)
{
    if (!m_textureRenderer) {
        if (!initMetal(size))
            return false;
    } else if (m_textureRenderer->outputSize() != size) {
        deinitMetal();
        if (!initMetal(size))
            return false;
    }
    ZVKMetalTextureRenderer& renderer = *m_textureRenderer;
    if (!renderer.startRendering()) {
        // Held only by the pool and by us, the kept frame is the free buffer the pass lacked.
        if (!previous || previous->referenceCount() > 2)
            return false;
        // At a count above 2 a consumer still holds the frame, and drawing into it would change a
        // picture already handed out. Otherwise our reference has to go before the retry, or the
        // pool would still see the buffer as taken.
        previous = nullptr;
        if (!renderer.startRendering())
            return false;
    }
    // Loaded pictures and vertex buffers have to last until the pass completes, so they are
    // collected here and released together in the completion handler.
    std::vector<std::shared_ptr<ZVKPixelBufferMetalLoader>> loaders;
    std::vector<ZVKGpuBufferRef> borrowed;
    for (const FrameDescription& frame : frames) {
        // Sliding and growing transitions can start with an empty rect: type 3 at p = 0 has width
        // 0. Such a layer is skipped and the others are still drawn.
        if (!(frame.renderRect.size.width > 0) || !(frame.renderRect.size.height > 0))
            continue;
        auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
        if (!loader || !loader->loadPixelBuffer(frame.frameToRender.get()))
            continue;
        loaders.push_back(loader);
        const ZVKTextureRef texture = loader->texture();
        // An opaque picture filling the frame 1:1 at the bottom is copied rather than drawn: the
        // same pixels, without a full-frame pass of the rasteriser.
        if (!renderer.rendererOutputIsDirty() && frame.opacity == 1 && !frame.alphaLayerIncluded
            && frame.orientation == 4 && frame.renderRect == platform::Rect(0, 0, size.width, size.height)
            && frame.cropRect == platform::Rect(0, 0, 1, 1) && double(texture->width()) == size.width
            && double(texture->height()) == size.height && renderer.renderOpaqueCopyOfTexture(texture))
            continue;
        // Each sprite gets buffers of its own, because reusing one within the pass would overwrite
        // data that earlier draws still need.
        auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        auto texCoords
            = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
        auto opacities = m_metalBuffersCache->requestBufferOfLength(4 * ZVKCoordinatesHelper::spriteVerticesCount);
        borrowed.insert(borrowed.end(), { vertices, texCoords, opacities });
        // An alpha-layer frame's picture is its upper half: place and crop by that.
        platform::Size bitmap { double(texture->width()), double(texture->height()) };
        // A 1920 × 2160 frame is placed as a 1920 × 1080 picture.
        if (frame.alphaLayerIncluded)
            bitmap.height /= 2;
        ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(frame.renderRect, size,
            platform::Rect(0, 0, size.width, size.height), frame.contentMode, frame.cropRect, bitmap,
            ZVKBitmapOrientation(frame.orientation), false, false, static_cast<float*>(vertices->contents()),
            static_cast<float*>(texCoords->contents()));
        auto* opacity = static_cast<float*>(opacities->contents());
        for (std::uint64_t i = 0; i < ZVKCoordinatesHelper::spriteVerticesCount; ++i)
            opacity[i] = float(frame.opacity);
        renderer.setInputTexturesCount(1);
        renderer.setInputTexture(texture, 0);
        renderer.setRenderPipelineState(frame.alphaLayerIncluded ? m_alphaLayerPipelineState : m_defaultPipelineState);
        renderer.renderSpriteWithPrimitivesOfType(ZVKCoordinatesHelper::spritePrimitiveType, 0,
            ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords, opacities, nullptr, nullptr);
    }
    // Nothing drawn still clears the target rather than showing what its buffer held before.
    if (!renderer.rendererOutputIsDirty())
        renderer.renderBackgroundColor();
    bool finished = false;
    // The handler captures locals by reference and `finished` is read right after, so this relies
    // on the handler running before the call returns.
    renderer.completeRenderingWithHandler(
        [&] {
            for (const auto& loader : loaders)
                loader->unloadPixelBuffer();
            for (const auto& buffer : borrowed)
                m_metalBuffersCache->returnBuffer(buffer);
            finished = true;
        },
        true);
    return finished;
}

// Answers a request that couldn't be rendered, trying in turn the renderer's current output,
// `previous` if it has the requested size, and a new blank frame. `message` reaches the client
// only if none of these is available; otherwise the request looks successful, and only
// m_restoredRequests records it.
void _ZVKCustomVideoCompositor::restoreRequest(
    ZVKVideoCompositionRequest& request, const std::string& message, PixelBufferRef previous)
{
    ++m_restoredRequests;
    PixelBufferRef frame;
    if (m_textureRenderer && m_textureRenderer->outputPixelBuffer())
        frame = PixelBufferRef::retain(m_textureRenderer->outputPixelBuffer());
    else if (previous && previous->width() == int(request.renderSize.width)
        && previous->height() == int(request.renderSize.height))
        frame = std::move(previous);
    if (!frame && request.renderSize.width > 0 && request.renderSize.height > 0) {
        frame = ZVKPixelBuffer::createWithPixelBufferAttributes(outputAttributes(request.renderSize));
        // New buffers may hold old contents, so every row is zeroed, padding included; in BGRA
        // that is transparent black.
        if (frame && frame->baseAddress())
            std::memset(frame->baseAddress(), 0, size_t(frame->bytesPerRow()) * size_t(frame->height()));
        else
            frame = nullptr;
    }
    if (frame) {
        if (request.finishWithComposedVideoFrame)
            request.finishWithComposedVideoFrame(frame);
        return;
    }
    if (request.finishWithError)
        request.finishWithError(message);
}
