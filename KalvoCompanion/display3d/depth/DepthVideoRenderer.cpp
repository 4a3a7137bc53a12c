/*
 * Carries a person frame from the camera processing to the view's surface. Offered frames go to
 * the attached pipeline, which answers through didProcessFrame; that parks the frame in a
 * one-place slot and queues a composition on the GL thread, where it is uploaded, rendered and
 * presented. The slot and the presenter are shared objects the queued job reaches through weak
 * pointers, each with its own mutex. attach() has an effect only once the client holds a pipeline,
 * and offers are refused until then.
 */
#include "DepthVideoRenderer.h"

#include "KalvoCompanion/display3d/holo/GlContext.h"
#include "KalvoCompanion/display3d/holo/HoloOutputRenderer.h"
#include "KalvoCompanion/display3d/holo/HoloPersonScene.h"

#include <utility>

namespace kalvo {

namespace {

DepthPipelineClient::Hooks clientHooks(const DepthVideoRenderer::Options& options, DepthVideoRenderer* self)
{
    DepthPipelineClient::Hooks hooks;
    hooks.connectedDevices = options.connectedDevices;
    hooks.depthEffectLevel = options.depthEffectLevel;
    hooks.activate = [activate = options.activate](const std::shared_ptr<DepthPipeline>&) {
        if (activate)
            activate();
    };
    hooks.delegate = self;
    return hooks;
}

} // namespace

// The hooks are built from m_options because the options parameter has already been moved from;
// this needs m_options declared before m_client.
DepthVideoRenderer::DepthVideoRenderer(Options options)
    : m_options(std::move(options))
    , m_client(m_options.handler ? *m_options.handler : DepthPipelineHandler::shared(), clientHooks(m_options, this))
{
    m_presenter->present = m_options.present;
}

DepthVideoRenderer::~DepthVideoRenderer()
{
    {
        // A composition running on the GL thread finishes its present before this goes.
        std::lock_guard lock(m_presenter->mutex);
        // With the callback emptied, a job that is still to run skips presenting and no longer
        // touches the image counter.
        m_presenter->present = nullptr;
    }
    auto pipeline = m_client.depthPipeline;
    // The pipeline is shared between views, so another one may have become the receiver since; its
    // registration must stay.
    if (pipeline && pipeline->cameraProcessingPipeline && pipeline->cameraProcessingPipeline->delegate() == this)
        pipeline->cameraProcessingPipeline->setDelegate(nullptr);
    // A composition still queued or drawing on the GL thread ends before this goes, so none runs
    // on after its view (at the program's exit, into a driver being torn down). What it drew with
    // is let go here: as its last owner, this stops and joins the GL threads.
    std::shared_ptr<HoloPersonScene> scene;
    std::shared_ptr<HoloOutputRenderer> renderer;
    {
        std::lock_guard lock(m_composingLock);
        scene = std::move(m_composingScene);
        renderer = std::move(m_composingRenderer);
    }
    // The empty job waits its turn behind the queued compositions. The two locals keep scene and
    // renderer alive until it has run.
    if (scene)
        scene->context()->run([] {});
}

void DepthVideoRenderer::attach()
{
    auto pipeline = m_client.depthPipeline;
    if (!pipeline || !pipeline->cameraProcessingPipeline)
        return;
    pipeline->cameraProcessingPipeline->cancelCurrentFrame();
    pipeline->cameraProcessingPipeline->setDelegate(this);
    {
        std::lock_guard lock(m_pipelineMutex);
        m_attachedPipeline = pipeline;
    }
    // Raised last, so that an offer on another thread that sees the flag also finds the pipeline
    // stored.
    m_attached = true;
}

void DepthVideoRenderer::cancelDepthPipeline()
{
    // Lowered first, the reverse of attach(), so new offers are refused before the pipeline is let
    // go.
    m_attached = false;
    m_hasFrame = false;
    {
        std::lock_guard lock(m_pipelineMutex);
        m_attachedPipeline.reset();
    }
    m_client.cancelDepthPipeline();
}

bool DepthVideoRenderer::offer(const platform::PixelBufferRef& frame, std::optional<QRectF> faceRect)
{
    if (!m_attached.load() || !frame)
        return false;
    // The copy keeps the pipeline alive through process() even if the view detaches meanwhile, and
    // the mutex is not held during that call.
    std::shared_ptr<DepthPipeline> pipeline;
    {
        std::lock_guard lock(m_pipelineMutex);
        pipeline = m_attachedPipeline;
    }
    if (!pipeline || !pipeline->cameraProcessingPipeline || pipeline->cameraProcessingPipeline->isBusy())
        return false;
    pipeline->cameraProcessingPipeline->process(frame, faceRect);
    return true;
}

void DepthVideoRenderer::clearCurrentFrame()
{
    // Emptying the slot as well keeps an already queued composition from uploading the old frame
    // after the scene was cleared.
    m_hasFrame = false;
    {
        std::lock_guard lock(m_pending->mutex);
        m_pending->frame.reset();
    }
    auto pipeline = m_client.depthPipeline;
    if (!pipeline)
        return;
    if (pipeline->cameraProcessingPipeline)
        pipeline->cameraProcessingPipeline->cancelCurrentFrame();
    if (pipeline->multiViewScene)
        pipeline->multiViewScene->clearCurrentFrame();
}

void DepthVideoRenderer::didProcessFrame(const std::shared_ptr<PersonFrame>& frame)
{
    auto pipeline = m_client.depthPipeline;
    if (!frame || !pipeline || !pipeline->multiViewScene || !m_attached.load())
        return;
    pipeline->multiViewScene->currentFrame = frame;
    {
        std::lock_guard lock(m_pending->mutex);
        m_pending->frame = frame;
    }
    m_hasFrame = true;
    draw();
}

// Several draws can fold into one composition. If three frames arrive before the job runs, the
// first draw queues it, the other two return at the queued flag, and the job uploads the third
// frame.
void DepthVideoRenderer::draw()
{
    auto pipeline = m_client.depthPipeline;
    if (!pipeline) {
        if (m_options.logsDrawFailures)
            m_logger.logFault(QStringLiteral("Depth pipeline setup not completed before draw call."));
        return;
    }
    auto scene = pipeline->multiViewScene;
    auto renderer = pipeline->outputRenderer;
    if (!scene || !renderer || !scene->context()) {
        if (m_options.logsDrawFailures)
            m_logger.logFault(QStringLiteral("Drawing could not be performed."));
        return;
    }
    // One composition queued at a time: it takes the newest frame when it runs.
    if (m_pending->queued.exchange(true))
        return;
    std::shared_ptr<HoloPersonScene> previousScene;
    std::shared_ptr<HoloOutputRenderer> previousRenderer;
    {
        std::lock_guard lock(m_composingLock);
        if (m_composingScene != scene || m_composingRenderer != renderer) {
            // The old pair moves into locals, so it outlives the wait below, which happens after
            // the lock is released.
            previousScene = std::exchange(m_composingScene, scene);
            previousRenderer = std::exchange(m_composingRenderer, renderer);
        }
    }
    // Another pipeline's compositions end before what they draw with is let go.
    if (previousScene)
        previousScene->context()->run([] {});
    std::weak_ptr<Presenter> presenter = m_presenter;
    std::weak_ptr<Pending> pending = m_pending;
    auto* composed = &m_composed;
    // Plain pointers: this view holds both until the job has run.
    scene->context()->runAsync([scene = scene.get(), renderer = renderer.get(), presenter, pending, composed] {
        std::shared_ptr<PersonFrame> frame;
        if (auto slot = pending.lock()) {
            std::lock_guard lock(slot->mutex);
            frame = std::move(slot->frame);
            // Cleared together with taking the frame and before rendering. A frame that arrives
            // during the render then queues a new job; clearing the flag afterwards would leave
            // that frame in the slot until some later draw.
            slot->queued = false;
        } else {
            return;
        }
        // Without a new frame the scene is rendered again with what it already holds.
        if (frame)
            scene->uploadFrame(frame);
        scene->render();
        renderer->render(scene->renderTargetTextures);
        const QImage image = renderer->outputImage();
        if (auto target = presenter.lock()) {
            // Held through the callback, which is what the destructor waits for; the callback must
            // therefore not destroy this renderer itself.
            std::lock_guard lock(target->mutex);
            if (target->present) {
                composed->fetch_add(1);
                target->present(image);
            }
        }
    });
}

} // namespace kalvo
