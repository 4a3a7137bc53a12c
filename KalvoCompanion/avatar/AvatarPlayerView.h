#pragma once

#include "KalvoCompanion/avatar/AvatarCache.h"
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/DepthRendering.h"
#include "KalvoCompanion/avatar/MTKImageView.h"
#include "platform/core/Error.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/Subscription.h"
#include "platform/media/PcmBuffer.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace kalvo {

// The crop rectangle around the face (normalised, origin top left) from a cache's lip-sync face
// rectangle, else its detected face rectangle (both normalised, origin bottom left); nothing
// when neither is known.
std::optional<QRectF> avatarCropRect(
    const std::optional<QRectF>& wav2LipFaceRect, const std::optional<QRectF>& faceRect);

// Crop numbers of a cache's frames for one lip-sync folder: crop n belongs to the n-th frame
// that has one (a video that starts without a face has no crops for its first frames).
std::vector<int> cropNumbers(const std::vector<FrameDataRef>& frames, VideoProcessingMode mode);

// The talking avatar: loops a companion's idle frames at 25 frames a second and, while speech
// plays, shows lip-synced frames made from the samples being heard. Main thread unless said
// otherwise.
class AvatarPlayerView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<platform::TickClock> clock; // steady clock when empty
        std::optional<platform::ml::ModelStore> modelStore; // the standard folders when empty
        platform::ml::SessionOptions sessionOptions;
        // The played duration followed; the audio engine's when empty.
        platform::Published<double>* playedDuration = nullptr;
        // Main thread, after each played-duration value; the idle observer's restart when empty.
        std::function<void()> restartIdleTimer;
        int64_t behindLimit = SpeechBuffer::defaultBehindLimit;
        int64_t aheadLimit = SpeechBuffer::defaultAheadLimit;
        // Clock thread: each tick's outcome (traces, tests).
        std::function<void(const PlayerPresentation&)> observe;
        // Depth rendering: the process-wide handler, the connected accessories and the depth
        // effect setting when empty.
        DepthPipelineHandler* depthPipelineHandler = nullptr;
        std::function<std::vector<VeyraDevice>()> connectedDevices;
        std::function<double()> depthEffectLevel;
    };

    explicit AvatarPlayerView(QWidget* parent = nullptr);
    explicit AvatarPlayerView(Options options, QWidget* parent = nullptr);
    ~AvatarPlayerView() override;

    MTKImageView* outputView() const { return m_outputView; }
    AvatarPlayer& player() { return *m_player; }
    const std::shared_ptr<AvatarCache>& cache() const { return m_cache; }
    bool isPaused() const { return m_isPaused; }

    // Shows the cache's frames (unless it is the cache already shown) and resumes.
    // AvatarCache::Failure invalidCache or emptyCache.
    platform::Result<void> play(std::shared_ptr<AvatarCache> cache);
    void resume();
    void pause();
    // Readies lip-sync for the cache in the background; returns at once. `done` (main thread)
    // tells whether it worked.
    void prepareHDInference(std::shared_ptr<AvatarCache> cache, std::function<void(bool)> done = {});
    void releaseResources();

    // Any thread: 16 kHz mono float samples of what is being played.
    void appendAudio(const platform::PcmBuffer& buffer);
    void appendAudio(std::span<const float> samples);
    void appendSilence();
    void stopSpeaking();

    bool cropsFrames = false;
    void updateCropRect();
    // The application icon with a transparent margin of 50 on each side.
    void showAppIconPlaceholder();

    // Depth rendering on the 3D display. The companion window decides: regular leaves depth
    // rendering at once; depth asks for the pipeline, which switches the view over once it is
    // there and a companion's frames are loaded. Frames then go through the camera processing and
    // the composed display image is drawn in the image view.
    void setExpectedRenderingMode(RenderingMode mode);
    std::optional<RenderingMode> expectedRenderingMode() const;
    // The decision is forgotten: the next setExpectedRenderingMode() applies whatever it gets.
    void forgetExpectedRenderingMode();
    void prepareDepthPipelineIfNeeded();
    void applyDepthPipeline();
    void cancelDepthPipeline();
    const std::shared_ptr<DepthPipeline>& depthPipeline() const { return m_depth->depthPipeline(); }
    bool isDepthPipelinePreparing() const { return m_depth->client().isDepthPipelinePreparing; }
    // Composes the depth scene into the image view (the view's draw while depth rendering is on).
    void draw();
    DepthVideoRenderer& depthRenderer() { return *m_depth; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void deliver(const QImage& image);
    void activateDepthRendering();
    void installLipSync(std::shared_ptr<AvatarCache> cache, VideoProcessingMode mode,
        std::shared_ptr<const LipSyncMaterial> material, const std::function<void(bool)>& done);

    Options m_options;
    platform::Logger m_logger { "AvatarPlayerView" };
    MTKImageView* m_outputView = nullptr;
    std::shared_ptr<AvatarCache> m_cache;
    bool m_isPaused = true;
    std::optional<platform::Subscription> m_currentItemPlayedDurationSubscriber;
    std::shared_ptr<std::atomic<RenderingMode>> m_renderingMode;
    bool m_lipSyncReady = false;
    // Copies the clock thread reads, guarded by m_depthMutex.
    std::mutex m_depthMutex;
    std::optional<QRectF> m_clockCropRect;
    bool m_framesLoaded = false;
    std::unique_ptr<DepthVideoRenderer> m_depth;
    std::unique_ptr<platform::SerialQueue> m_prepareQueue;
    std::unique_ptr<AvatarPlayer> m_player;
    // The player's counters when the last answer ended.
    AvatarPlayer::Stats m_answerStart;
};

} // namespace kalvo
