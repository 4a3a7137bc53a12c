/*
 * Answers a request for a frame by posting it to a serial decoding queue, where the instruction
 * for that time is picked and the source frames are read; both then go to the compositor, which
 * answers through the request's callbacks. Cancellation and errors reach the same completion as a
 * null frame. Teardown follows the same path: decoding ends first, then the compositor's pending
 * requests. Audio is only described, not rendered.
 */
#include "ZVKVideoCompositionRenderer.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/output/composition/_ZVKCompositionFrameReader.h"
#include "OrbiskCorvex/output/composition/_ZVKCustomVideoCompositor.h"
#include "platform/core/SerialQueue.h"

std::shared_ptr<ZVKVideoCompositionRenderer> ZVKVideoCompositionRenderer::create(
    std::shared_ptr<const ZVKMutableComposition> composition,
    std::shared_ptr<const ZVKVideoComposition> videoComposition)
{
    // Written as !(x > 0) so that a NaN size is refused along with zero and negative ones.
    if (!composition || !videoComposition || !(videoComposition->renderSize.width > 0)
        || !(videoComposition->renderSize.height > 0) || !(videoComposition->frameDuration > CMTime::zero()))
        return nullptr;
    auto compositor = _ZVKCustomVideoCompositor::create();
    if (!compositor)
        return nullptr;
    return std::make_shared<ZVKVideoCompositionRenderer>(
        std::move(composition), std::move(videoComposition), std::move(compositor));
}

ZVKVideoCompositionRenderer::ZVKVideoCompositionRenderer(std::shared_ptr<const ZVKMutableComposition> composition,
    std::shared_ptr<const ZVKVideoComposition> videoComposition, std::shared_ptr<_ZVKCustomVideoCompositor> compositor)
    : m_composition(std::move(composition))
    , m_videoComposition(std::move(videoComposition))
    , m_compositor(std::move(compositor))
    , m_reader(std::make_unique<_ZVKCompositionFrameReader>(m_composition))
    , m_decodingQueue(std::make_unique<platform::SerialQueue>("com.orbisk.corvex.compositionframesqueue"))
{
    // Each instruction gets a shared copy of its own, which a request can hold without keeping the
    // renderer alive.
    for (const auto& instruction : m_videoComposition->instructions)
        m_instructions.push_back(std::make_shared<const _ZVKVideoCompositionMainInstruction>(instruction));
}

ZVKVideoCompositionRenderer::~ZVKVideoCompositionRenderer()
{
    // Frames asked for are drawn on the driver's queue, which outlives us. Once no frame can be
    // asked for any more, the requests already there are cancelled and run out before we go: none
    // draws after its movie is gone, nor while the process exits.
    m_decodingQueue.reset();
    if (!m_compositor)
        return;
    m_compositor->cancelAllPendingVideoCompositionRequests();
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue([] {});
}

std::vector<BDVideoComposition::AudioStretch> ZVKVideoCompositionRenderer::audioStretches() const
{
    std::vector<AudioStretch> stretches;
    const auto tracks = m_composition->tracksWithMediaType(ZVKMediaTypeAudio);
    if (tracks.empty())
        return stretches;
    for (const auto& segment : tracks.front()->segments) {
        // A segment with no asset adds no stretch. Both durations are passed on because they can
        // differ: 4 s of source in a 2 s place has to play twice as fast.
        if (segment.asset)
            stretches.push_back({ segment.asset->path(), segment.sourceRange.start, segment.targetRange.start,
                segment.targetRange.duration, segment.sourceRange.duration });
    }
    return stretches;
}

void ZVKVideoCompositionRenderer::requestComposedFrameAtTime(CMTime time, FrameCompletion completion)
{
    if (!completion)
        return;
    // The weak pointer keeps waiting requests from prolonging the renderer's life; if it has gone
    // by the time one runs, the caller still gets a null answer.
    m_decodingQueue->post([weak = weak_from_this(), time, completion = std::move(completion)] {
        if (auto self = weak.lock())
            self->compose(time, completion);
        else
            completion(nullptr);
    });
}

void ZVKVideoCompositionRenderer::compose(CMTime time, const FrameCompletion& completion)
{
    std::shared_ptr<const _ZVKVideoCompositionMainInstruction> instruction;
    // The instruction covering the time, else the last one begun before it.
    for (const auto& candidate : m_instructions) {
        // Relies on the instructions being ordered by start. With 0–2 s and 3–5 s, a time of 2.5 s
        // keeps the first and 6 s the second; a time before the first start finds none and is
        // answered with null.
        if (candidate->timeRange.start <= time)
            instruction = candidate;
        if (candidate->timeRange.containsTime(time))
            break;
    }
    if (!instruction) {
        completion(nullptr);
        return;
    }
    auto request = std::make_shared<ZVKVideoCompositionRequest>();
    request->compositionTime = time;
    request->renderSize = m_videoComposition->renderSize;
    request->instruction = instruction;
    // A source that cannot be read ends the reading: the tracks read before it are drawn.
    m_reader->sourceFramesAt(time, request->sourceFrames);
    // Each callback holds its own copy of the completion, since the reference passed in may be
    // gone by the time the compositor answers.
    request->finishWithComposedVideoFrame = [completion](PixelBufferRef frame) { completion(frame.get()); };
    request->finishCancelledRequest = [completion] { completion(nullptr); };
    request->finishWithError = [completion](const std::string&) { completion(nullptr); };
    m_compositor->startVideoCompositionRequest(request);
}
