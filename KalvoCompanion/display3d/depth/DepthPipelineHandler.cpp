/*
 * Builds the depth rendering pipeline once on a pool thread and shares it between the views that
 * ask for it. The handler collects completions while a build runs, then stores the pipeline and
 * answers them all on the main thread; later requests get the stored pipeline at once. The build
 * works on a shared state object, not on the handler, so it can outlast the handler. Each client
 * requests the pipeline for its view, sets the camera spacing and activates it if the view still
 * wants depth. On cancelling, a client detaches its own delegate and drops its reference.
 */
#include "DepthPipelineHandler.h"

#include "KalvoCompanion/display3d/VeyraDeviceManager.h"
#include "KalvoCompanion/display3d/holo/GlContext.h"
#include "KalvoCompanion/display3d/holo/HoloOutputRenderer.h"
#include "KalvoCompanion/display3d/holo/HoloPersonScene.h"
#include "KalvoCompanion/shell/SettingsManager.h"
#include "platform/core/MainThread.h"
#include "platform/core/Subscription.h"

#include <QElapsedTimer>
#include <QThreadPool>

namespace kalvo {

namespace {

QString seconds(const QElapsedTimer& timer)
{
    // 1,500,000,000 nanoseconds give "1.5".
    return QString::number(double(timer.nsecsElapsed()) / 1e9);
}

} // namespace

// The scene must render first, since that fills the textures the output renderer combines. If
// either part is missing the image is null.
QImage composeDepthImage(const DepthPipeline& pipeline)
{
    if (!pipeline.multiViewScene || !pipeline.outputRenderer)
        return {};
    pipeline.multiViewScene->render();
    pipeline.outputRenderer->render(pipeline.multiViewScene->renderTargetTextures);
    return pipeline.outputRenderer->outputImage();
}

platform::Error DepthPipelineHandler::error(Failure failure)
{
    return platform::Error { errorDomain, int64_t(failure),
        failure == Failure::cancelled ? QStringLiteral("cancelled") : QStringLiteral("missingGlContext") };
}

bool DepthPipelineHandler::isFailure(const platform::Error& error, Failure failure)
{
    // Domain and code are both compared, because other parts use the same small codes: the camera
    // pipeline has its own errors 1 and 2.
    return error.domain == errorDomain && error.code == int64_t(failure);
}

// Each part is made by a replaceable function, so the build itself does not depend on how the
// parts are created.
DepthPipelineHandler::Components DepthPipelineHandler::Components::standard(
    std::optional<platform::ml::ModelStore> store)
{
    Components components;
    components.makeContext = [] { return GlContext::make(); };
    components.makeScene = [](const std::shared_ptr<GlContext>& context, QSize size) {
        const int verticesPerSide = context->isSoftware() ? 256 : 1000;
        auto scene = std::make_shared<HoloPersonMeshScene>(
            context, size.width(), size.height(), false, verticesPerSide, 0.128125f);
        // Setup belongs to making the scene, so it runs on the pool thread and counts towards the
        // logged scene time.
        scene->setup();
        return std::static_pointer_cast<HoloPersonScene>(scene);
    };
    // The scene follows the viewing distance setting for the rest of the process.
    auto viewingDistance = std::make_shared<std::optional<platform::Subscription>>();
    components.didBuild = [viewingDistance](DepthPipeline& pipeline) {
        // A weak reference, so the subscription does not keep the scene alive. The subscription is
        // held by this function object, and a further build replaces it.
        std::weak_ptr<HoloPersonScene> scene = pipeline.multiViewScene;
        viewingDistance->emplace(SettingsManager::shared().viewingDistance.subscribe([scene](const double& feet) {
            if (auto target = scene.lock())
                target->setViewingDistance(feet);
        }));
    };
    components.makeRenderer = [](const std::shared_ptr<GlContext>& context, QSize size) {
        return std::make_shared<HoloOutputRenderer>(context, size.width(), size.height());
    };
    components.makeCameraProcessing = [store]() -> platform::Result<std::shared_ptr<CameraProcessingPipeline>> {
        auto made = CameraProcessingPipeline::make(store ? *store : platform::ml::ModelStore::standard());
        if (!made)
            return made.error();
        // The depth model is far below the frame rate on a CPU: frames reuse the newest map.
        made.value()->reusesDepth = true;
        // The result becomes shared here because the pipeline object is handed to several views.
        return std::shared_ptr<CameraProcessingPipeline>(std::move(made.value()));
    };
    return components;
}

// The state is shared with the running build, which keeps it alive even if this handler is
// destroyed first.
DepthPipelineHandler::DepthPipelineHandler(Components components)
    : m_state(std::make_shared<BuildState>(std::move(components)))
    , isCancelled(m_state->cancelled)
{
}

DepthPipelineHandler::~DepthPipelineHandler()
{
    // A running build stops at its next checkpoint and its answer finds no handler.
    m_state->handlerGone = true;
    m_state->cancelled = true;
}

DepthPipelineHandler& DepthPipelineHandler::shared()
{
    // Created on first use and never deleted, so a build that is still running at exit does not
    // meet a destroyed handler.
    static auto* handler = new DepthPipelineHandler(Components::standard());
    return *handler;
}

// The completion may run before this returns, when the pipeline already exists. Otherwise it is
// kept, and requests that arrive during a build share that build's result and its size.
void DepthPipelineHandler::requestPipeline(const VeyraDevice& device, Completion completion)
{
    const auto& logger = m_state->logger;
    logger.logDebug("Depth pipeline creation requested");
    if (m_pipeline) {
        logger.logDebug("Depth pipeline reused");
        completion(m_pipeline);
        return;
    }
    // Stored before the check below, so a request made during a build is answered along with the
    // others.
    m_completionHandlers.push_back(std::move(completion));
    if (m_isPreparing)
        return;
    m_isPreparing = true;
    isCancelled = false;
    const QSize size = device.version == VeyraDevice::Version::v0 ? QSize(800, 800) : QSize(960, 960);
    // The handler pointer is only passed through the pool thread; the state is what the build
    // reads.
    QThreadPool::globalInstance()->start([state = m_state, size, this] { build(state, size, this); });
}

// Each way out goes through finish, so waiting callers get an answer and a later request can start
// a new build.
void DepthPipelineHandler::build(const std::shared_ptr<BuildState>& state, QSize size, DepthPipelineHandler* handler)
{
    using Level = platform::Logger::Level;
    const auto& logger = state->logger;
    const auto& components = state->components;
    const auto finish = [&](Result result) {
        // Cancelling is an expected end and is not logged as a fault.
        if (!result.ok() && !isFailure(result.error(), Failure::cancelled))
            logger.log(result.error().description(), Level::fault);
        // The handler is only dereferenced on the main thread, where it is also destroyed.
        platform::postToMain([state, handler, result] {
            if (state->handlerGone)
                return;
            // The pipeline is stored and connected to the settings before the completions run, so
            // callers receive it ready for use.
            if (result.ok()) {
                handler->m_pipeline = result.value();
                if (state->components.didBuild)
                    state->components.didBuild(*handler->m_pipeline);
            }
            handler->completeAll(result);
        });
    };
    try {
        logger.logDebug("Depth pipeline creation started");
        auto context = components.makeContext();
        if (!context) {
            finish(error(Failure::missingGlContext));
            return;
        }
        QElapsedTimer t0;
        t0.start();
        auto scene = components.makeScene(context.value(), size);
        // Cancellation is seen only at checkpoints, here and just before the end. A part that is
        // being made is not interrupted.
        if (state->cancelled) {
            finish(error(Failure::cancelled));
            return;
        }
        logger.logDebug("Veyra scene has been prepared in " + seconds(t0) + " seconds");
        QElapsedTimer t1;
        t1.start();
        auto renderer = components.makeRenderer(context.value(), size);
        logger.logDebug("Veyra renderer has been prepared in " + seconds(t1) + " seconds");
        QElapsedTimer t2;
        t2.start();
        auto processing = components.makeCameraProcessing();
        if (!processing) {
            finish(processing.error());
            return;
        }
        logger.logDebug("Depth pipeline has been prepared in " + seconds(t2) + " seconds");
        logger.logDebug("Total pipaline preparation time: " + seconds(t0) + " seconds");
        auto pipeline = std::make_shared<DepthPipeline>();
        pipeline->multiViewScene = scene;
        pipeline->outputRenderer = renderer;
        pipeline->cameraProcessingPipeline = processing.value();
        // The spacing is kept here as well as in the scene, because updateCamerasSpacing compares
        // new values with this one. The two must start out equal.
        pipeline->camerasSpacing = 4.0f;
        if (scene)
            scene->setCamerasSpacing(4);
        if (state->cancelled) {
            finish(error(Failure::cancelled));
            return;
        }
        finish(pipeline);
    } catch (const std::exception& exception) {
        // An exception from one of the parts becomes an ordinary error; left alone it would escape
        // on the pool thread and leave the callers waiting.
        finish(platform::Error { errorDomain, 0, QString::fromUtf8(exception.what()) });
    }
}

void DepthPipelineHandler::completeAll(const Result& result)
{
    // The list is moved out first, so a completion that makes a new request does not change the
    // vector being walked.
    auto handlers = std::move(m_completionHandlers);
    m_completionHandlers.clear();
    for (auto& handler : handlers)
        handler(result);
    m_isPreparing = false;
}

// Hooks left empty fall back to the real device manager and settings. The activate hook has no
// default and may stay empty.
DepthPipelineClient::DepthPipelineClient(DepthPipelineHandler& handler, Hooks hooks)
    : m_handler(handler)
    , m_hooks(std::move(hooks))
{
    if (!m_hooks.connectedDevices)
        m_hooks.connectedDevices = [] { return VeyraDeviceManager::shared().state().veyraDevices(); };
    if (!m_hooks.depthEffectLevel)
        m_hooks.depthEffectLevel = [] { return SettingsManager::shared().depthEffectLevel(); };
}

DepthPipelineClient::~DepthPipelineClient()
{
    // The handler may still hold this client's completion; with the token expired it returns
    // before touching the client.
    m_alive.reset();
}

void DepthPipelineClient::prepareDepthPipelineIfNeeded()
{
    if (isDepthPipelinePreparing)
        return;
    const auto devices = m_hooks.connectedDevices();
    // Only the first connected device counts, and it must be v1; otherwise nothing is requested.
    if (devices.empty() || devices.front().version != VeyraDevice::Version::v1)
        return;
    // Must be set before the request: with a stored pipeline the completion runs inside
    // requestPipeline and clears the flag, and setting it afterwards would block later calls.
    isDepthPipelinePreparing = true;
    auto alive = m_alive.token();
    m_handler.requestPipeline(devices.front(), [this, alive](const DepthPipelineHandler::Result& result) {
        if (alive.expired())
            return;
        if (result.ok()) {
            depthPipeline = result.value();
            applyDepthPipeline();
        } else if (DepthPipelineHandler::isFailure(result.error(), DepthPipelineHandler::Failure::cancelled)) {
            m_logger.logError("Depth pipeline creation cancelled");
        } else {
            m_logger.logFault(result.error().description());
        }
        // Cleared after success, cancellation and error alike, so the view can ask again.
        isDepthPipelinePreparing = false;
    });
}

void DepthPipelineClient::updateCamerasSpacing(double level)
{
    if (!depthPipeline)
        return;
    // Narrowed to float before the comparison, so a level that rounds to the stored spacing does
    // not reach the scene. A level of 4 on a new pipeline changes nothing.
    const float spacing = float(level);
    if (spacing == depthPipeline->camerasSpacing)
        return;
    depthPipeline->camerasSpacing = spacing;
    if (depthPipeline->multiViewScene)
        depthPipeline->multiViewScene->setCamerasSpacing(spacing);
}

void DepthPipelineClient::applyDepthPipeline()
{
    // The view may have left depth mode while the build ran; the pipeline is then kept but not
    // activated.
    if (expectedRenderingMode != RenderingMode::depth || !depthPipeline)
        return;
    // Set before activation, so the view starts with the current depth level.
    updateCamerasSpacing(m_hooks.depthEffectLevel());
    if (m_hooks.activate)
        m_hooks.activate(depthPipeline);
}

void DepthPipelineClient::cancelDepthPipeline()
{
    m_handler.isCancelled = true;
    // Only this view's attachment goes: another view rendering in depth keeps its frames.
    if (depthPipeline && depthPipeline->cameraProcessingPipeline
        && depthPipeline->cameraProcessingPipeline->delegate() == m_hooks.delegate)
        depthPipeline->cameraProcessingPipeline->setDelegate(nullptr);
    // Drops this client's reference only. The handler keeps its own, so a later request gets the
    // same pipeline without a new build.
    depthPipeline.reset();
}

} // namespace kalvo
