#pragma once

#include "KalvoCompanion/display3d/depth/DepthPipelineHandler.h"

#include <QImage>
#include <QRectF>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kalvo {

// The depth side of a video view (the avatar player's and the call's): its pipeline hooks, the
// camera processing's receiver, and the composition of the display's image. Frames are offered
// from any thread; the composition runs on the GL thread and is presented from there, so the
// main thread never waits for a render.
class DepthVideoRenderer : public CameraProcessingPipelineDelegate {
public:
    struct Options {
        // The process-wide handler when null.
        DepthPipelineHandler* handler = nullptr;
        // The accessory manager's devices and the depth effect setting when empty.
        std::function<std::vector<VeyraDevice>()> connectedDevices;
        std::function<double()> depthEffectLevel;
        // Main thread: depth is expected and the pipeline is held; the view switches over
        // (and calls attach() when it is ready for processed frames).
        std::function<void()> activate;
        // Any thread (the GL thread): each composed image for the view's surface.
        std::function<void(const QImage&)> present;
        // The avatar's draw reports a draw without a pipeline or renderer; the call view's is silent.
        bool logsDrawFailures = false;
    };

    explicit DepthVideoRenderer(Options options);
    ~DepthVideoRenderer() override;
    DepthVideoRenderer(const DepthVideoRenderer&) = delete;
    DepthVideoRenderer& operator=(const DepthVideoRenderer&) = delete;

    // expectedRenderingMode, depthPipeline, isDepthPipelinePreparing and the three hooks.
    DepthPipelineClient& client() { return m_client; }
    const std::shared_ptr<DepthPipeline>& depthPipeline() const { return m_client.depthPipeline; }

    // Main thread: processed frames come here from now on (a frame in flight is abandoned).
    void attach();
    // Main thread: leaves depth rendering (the handler is flagged cancelled, the view detached,
    // the pipeline dropped).
    void cancelDepthPipeline();
    // Any thread: whether offered frames go to the pipeline.
    bool isAttached() const { return m_attached.load(); }
    // Any thread: a flat BGRA frame for the camera processing while attached; dropped otherwise
    // and while the processing is busy. False when it was not taken.
    bool offer(const platform::PixelBufferRef& frame, std::optional<QRectF> faceRect = std::nullopt);
    // Main thread: the scene forgets its frame (and a frame in flight is abandoned).
    void clearCurrentFrame();
    // Any thread: the scene holds a processed frame to draw.
    bool hasCurrentFrame() const { return m_hasFrame.load(); }
    // Main thread: composes the scene's frame into the display's image (asynchronously; a draw
    // already queued covers this one).
    void draw();

    void didProcessFrame(const std::shared_ptr<PersonFrame>& frame) override;

    // Composed images so far (tests, traces).
    uint64_t composedImages() const { return m_composed.load(); }

private:
    struct Presenter {
        std::mutex mutex;
        std::function<void(const QImage&)> present;
    };
    struct Pending {
        std::mutex mutex;
        std::shared_ptr<PersonFrame> frame;
        std::atomic<bool> queued { false };
    };

    Options m_options;
    DepthPipelineClient m_client;
    std::atomic<bool> m_attached { false };
    std::atomic<bool> m_hasFrame { false };
    std::atomic<uint64_t> m_composed { 0 };
    std::mutex m_pipelineMutex;
    std::shared_ptr<DepthPipeline> m_attachedPipeline; // for offer() on other threads
    std::shared_ptr<Presenter> m_presenter = std::make_shared<Presenter>();
    std::shared_ptr<Pending> m_pending = std::make_shared<Pending>();
    // What the queued compositions draw with, held here (main thread) so that the GL thread never
    // holds the last reference: let go, and with the last owner the GL threads stopped and joined,
    // only once those compositions are done (the destructor and a change of pipeline wait for them).
    std::mutex m_composingLock;
    std::shared_ptr<HoloPersonScene> m_composingScene;
    std::shared_ptr<HoloOutputRenderer> m_composingRenderer;
    platform::Logger m_logger { "DepthVideoRenderer" };
};

} // namespace kalvo
