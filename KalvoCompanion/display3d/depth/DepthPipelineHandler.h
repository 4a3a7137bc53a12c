#pragma once

#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "KalvoCompanion/display3d/depth/CameraProcessingPipeline.h"
#include "platform/core/Error.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"

#include <QImage>
#include <QSize>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

class GlContext;
class HoloPersonScene;
class HoloOutputRenderer;

// What a view needs to render a person in depth; one set for the process, shared by the views.
struct DepthPipeline {
    std::shared_ptr<HoloPersonScene> multiViewScene;
    std::shared_ptr<HoloOutputRenderer> outputRenderer;
    std::shared_ptr<CameraProcessingPipeline> cameraProcessingPipeline;
    // The spacing last pushed to the scene.
    float camerasSpacing = 4.0f;
};

// One draw of a view in depth: the scene's five passes, then the composition into the display's
// image. A null image when the pipeline lacks its scene or renderer.
QImage composeDepthImage(const DepthPipeline& pipeline);

// Builds the depth pipeline once, in the background, and hands it to every view that asks.
// Requests, completions and cancels are main-thread calls.
class DepthPipelineHandler {
public:
    enum class Failure { cancelled = 1, missingGlContext = 2 };
    static constexpr const char* errorDomain = "DepthPipelineHandler";
    static platform::Error error(Failure failure);
    static bool isFailure(const platform::Error& error, Failure failure);

    using Result = platform::Result<std::shared_ptr<DepthPipeline>>;
    using Completion = std::function<void(const Result&)>;

    // How the components are made (background thread); errors are thrown or returned.
    struct Components {
        std::function<platform::Result<std::shared_ptr<GlContext>>()> makeContext;
        // Made and set up; throws on a setup error.
        std::function<std::shared_ptr<HoloPersonScene>(const std::shared_ptr<GlContext>&, QSize)> makeScene;
        std::function<std::shared_ptr<HoloOutputRenderer>(const std::shared_ptr<GlContext>&, QSize)> makeRenderer;
        std::function<platform::Result<std::shared_ptr<CameraProcessingPipeline>>()> makeCameraProcessing;
        // Main thread, once a bundle is built, before the waiting requests are answered.
        std::function<void(DepthPipeline&)> didBuild;
        // The GL mesh scene (1000 vertices per side on a GPU, 256 in software), the renderer and
        // the camera processing (reusing depth maps) with the model store, the standard one when
        // none is given.
        static Components standard(std::optional<platform::ml::ModelStore> store = std::nullopt);
    };

private:
    // What a background build shares with its handler: the build may outlive the handler and then
    // touches only this.
    struct BuildState {
        explicit BuildState(Components made)
            : components(std::move(made))
        {
        }
        const Components components;
        std::atomic<bool> cancelled { false };
        // Main thread only: the handler is destroyed, nothing of it may be touched.
        bool handlerGone = false;
        platform::Logger logger { "DepthPipelineHandler" };
    };
    std::shared_ptr<BuildState> m_state;

public:
    explicit DepthPipelineHandler(Components components);
    DepthPipelineHandler(const DepthPipelineHandler&) = delete;
    DepthPipelineHandler& operator=(const DepthPipelineHandler&) = delete;
    ~DepthPipelineHandler();
    static DepthPipelineHandler& shared();

    // Answers at once with an existing pipeline; otherwise later, on the main thread, after the
    // one running build. Render size: 800 x 800 for v0, 960 x 960 otherwise.
    void requestPipeline(const VeyraDevice& device, Completion completion);

    // Read by the running build at its checkpoints; also raised when the handler is destroyed.
    std::atomic<bool>& isCancelled;
    bool isPreparing() const { return m_isPreparing; }
    const std::shared_ptr<DepthPipeline>& pipeline() const { return m_pipeline; }

private:
    // Background thread; reaches back to the handler only through a main-thread post that finds it
    // gone when it was destroyed meanwhile.
    static void build(const std::shared_ptr<BuildState>& state, QSize size, DepthPipelineHandler* handler);
    void completeAll(const Result& result);

    std::shared_ptr<DepthPipeline> m_pipeline;
    bool m_isPreparing = false;
    std::vector<Completion> m_completionHandlers;
};

// The depth hooks a video view carries (the avatar player's view and the call video view).
class DepthPipelineClient {
public:
    enum class RenderingMode { regular, depth };

    struct Hooks {
        // The connected accessories; the first one decides.
        std::function<std::vector<VeyraDevice>()> connectedDevices;
        // The depth effect level setting (default 4).
        std::function<double()> depthEffectLevel;
        // The view's own switch into depth rendering with the pipeline.
        std::function<void(const std::shared_ptr<DepthPipeline>&)> activate;
        // The view as the camera processing's receiver.
        CameraProcessingPipelineDelegate* delegate = nullptr;
    };

    DepthPipelineClient(DepthPipelineHandler& handler, Hooks hooks);
    ~DepthPipelineClient();

    std::optional<RenderingMode> expectedRenderingMode;
    std::shared_ptr<DepthPipeline> depthPipeline;
    bool isDepthPipelinePreparing = false;

    // Requests the pipeline for a connected v1 accessory unless a request is outstanding.
    void prepareDepthPipelineIfNeeded();
    // When depth is expected and a pipeline is held: pushes the depth level, then activates.
    void applyDepthPipeline();
    // Leaves depth rendering: flags the handler cancelled, detaches this view, drops the pipeline.
    void cancelDepthPipeline();
    // The depth effect level changed while a pipeline is held: a new value goes to the pipeline's
    // and the scene's spacing.
    void updateCamerasSpacing(double level);

private:
    DepthPipelineHandler& m_handler;
    Hooks m_hooks;
    platform::LifetimeGuard m_alive;
    platform::Logger m_logger { "DepthPipelineClient" };
};

} // namespace kalvo
