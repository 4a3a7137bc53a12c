/*
 * Joins the frame player, the flat image view and the depth renderer in one widget, and feeds them
 * the frames, speech and lip-sync material of the current cache. play() gives the player a cache's
 * frames; each image it presents comes back through deliver() on the clock thread and goes to the
 * image view, the depth renderer or both. prepareHDInference() loads a model on a serial queue,
 * then returns to the main thread to install it if its cache is still the current one. The atomic
 * rendering mode and the mutex-guarded crop rectangle are shared with the clock thread.
 */
#include "KalvoCompanion/avatar/AvatarPlayerView.h"

#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/avatar/AvatarCacheCrops.h"
#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "KalvoCompanion/shell/services/IdleModeObserver.h"
#include "platform/core/PixelFormat.h"
#include "platform/core/ProcessHeap.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace kalvo {

// A square around the face, in fractions of the frame, with the lip-sync face rectangle preferred
// over the plain one. The vertical centre is flipped (1 - y), so the result counts from the
// opposite edge to the face rectangle. A lip-sync face 0.3 high centred at (0.5, 0.6) gives a side
// of 0.3 / 0.6 = 0.5, x = 0.25 and y = -0.01 + 0.4 - 0.25 = 0.14.
std::optional<QRectF> avatarCropRect(
    const std::optional<QRectF>& wav2LipFaceRect, const std::optional<QRectF>& faceRect)
{
    std::optional<QRectF> face;
    double divisor = 0;
    double offset = 0;
    if (wav2LipFaceRect) {
        face = wav2LipFaceRect;
        divisor = 0.6;
        offset = -0.01;
    } else if (faceRect) {
        face = faceRect;
        divisor = 0.45;
    } else {
        return std::nullopt;
    }
    // Limited to 1, so that 1 - side below cannot go negative and the vertical shift always finds
    // a place inside the frame.
    const double side = std::min(face->height() / divisor, 1.0);
    const double x = face->center().x() - side / 2;
    // A square reaching past the top or bottom is moved, not shrunk: a centre of 0.9 in the
    // example gives -0.16, which becomes 0.
    double y = offset + (1 - face->center().y()) - side / 2;
    if (y < 0)
        y = 0;
    else if (y + side > 1)
        y = 1 - side;
    return QRectF(x, y, side, side);
}

// One entry for each frame, in frame order: valid frames are numbered consecutively and the others
// get -1. Valid, invalid, valid gives 0, -1, 1, so a frame's number falls behind its index after
// the first gap.
std::vector<int> cropNumbers(const std::vector<FrameDataRef>& frames, VideoProcessingMode mode)
{
    std::vector<int> numbers;
    int next = 0;
    for (const auto& frame : frames) {
        const bool valid
            = mode == VideoProcessingMode::wav2lipHD ? frame->hasValidWav2LipHDFrame : frame->hasValidWav2LipFrame;
        numbers.push_back(valid ? next++ : -1);
    }
    return numbers;
}

namespace {

// Lip-sync for one folder of a cache: the model over it, its crops and each frame's crop number.
platform::Result<std::shared_ptr<LipSyncMaterial>> loadMaterial(const QString& cacheURL, VideoProcessingMode mode,
    std::vector<int> cropForFrame, const platform::ml::ModelStore& store, const platform::ml::SessionOptions& options)
{
    const QString folder = cacheURL + QLatin1Char('/') + modelFolderName(mode);
    // The crop index is read and checked before the model is asked for, so a folder without usable
    // crops fails early and the caller can go on to the other model's folder.
    QFile index(folder + QStringLiteral("/frames_data.json"));
    if (!index.open(QIODevice::ReadOnly))
        return platform::Error { "AvatarPlayerView", 1, index.fileName() + QStringLiteral(": ") + index.errorString() };
    auto crops = decodeCropIndex(index.readAll());
    if (!crops || crops->empty())
        return platform::Error { "AvatarPlayerView", 2, index.fileName() + QStringLiteral(": no face rectangles") };
    auto model = lipSyncModel(mode, store, options);
    if (!model)
        return model.error();
    auto made = lipSyncMaterial(model.value(), folder, mode == VideoProcessingMode::wav2lip);
    if (!made)
        return made.error();
    // Nothing is filled in until every step that can fail has succeeded. The caller then keeps the
    // material as const, so this is the last place that changes it.
    auto material = std::move(made.value());
    material->mode = mode;
    // The cache's own folder, not the model's subfolder that the crops were read from.
    material->folder = cacheURL;
    material->crops = std::move(*crops);
    material->cropForFrame = std::move(cropForFrame);
    return material;
}

} // namespace

AvatarPlayerView::AvatarPlayerView(QWidget* parent)
    : AvatarPlayerView(Options {}, parent)
{
}

AvatarPlayerView::AvatarPlayerView(Options options, QWidget* parent)
    : QWidget(parent)
    , m_options(std::move(options))
    , m_renderingMode(std::make_shared<std::atomic<RenderingMode>>(RenderingMode::regular))
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    m_outputView = new MTKImageView(this);
    m_outputView->setContentMode(MTKImageView::ContentMode::scaleAspectFill);
    m_outputView->setBackgroundColor(Qt::black);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_outputView);

    AvatarPlayer::Options playerOptions;
    playerOptions.clock = m_options.clock;
    playerOptions.behindLimit = m_options.behindLimit;
    playerOptions.aheadLimit = m_options.aheadLimit;
    playerOptions.observe = m_options.observe;
    // The callbacks below hold this plain pointer. The view is a child of this widget, so it is
    // deleted only after the destructor's body, which has reset the player by then.
    MTKImageView* view = m_outputView;
    playerOptions.targetSize = [view] { return view->texturePixelSize(); };
    playerOptions.present = [this](const QImage& image) { deliver(image); };
    // The posted call may run after this widget is gone, so it holds a guarded pointer and tests
    // it on the main thread, where widgets are destroyed.
    QPointer<AvatarPlayerView> weak(this);
    playerOptions.playbackActivity = [weak] {
        // The idle time-out is a main-thread timer.
        QMetaObject::invokeMethod(qApp, [weak] {
            if (!weak)
                return;
            if (weak->m_options.restartIdleTimer) {
                weak->m_options.restartIdleTimer();
            } else {
                IdleModeObserver::shared().stopIdleTimer(true);
                IdleModeObserver::shared().restartIdleTimer();
            }
        });
    };
    DepthVideoRenderer::Options depth;
    depth.handler = m_options.depthPipelineHandler;
    depth.connectedDevices = m_options.connectedDevices;
    depth.depthEffectLevel = m_options.depthEffectLevel;
    depth.logsDrawFailures = true;
    depth.activate = [this] { activateDepthRendering(); };
    // The callback holds the shared flag itself and can read it without going through this object.
    auto mode = m_renderingMode;
    depth.present = [view, mode](const QImage& image) {
        // A composition that finishes after the switch back to flat is not shown.
        if (mode->load() == RenderingMode::depth)
            (void)view->setImage(image);
    };
    m_depth = std::make_unique<DepthVideoRenderer>(std::move(depth));
    m_prepareQueue = std::make_unique<platform::SerialQueue>("avatar-prepare");
    // Created last: its callbacks reach the image view and the depth renderer, which must exist by
    // then.
    m_player = std::make_unique<AvatarPlayer>(std::move(playerOptions));
}

AvatarPlayerView::~AvatarPlayerView()
{
    // The order matters: the subscriber holds a plain pointer to the player and so goes before it,
    // and the player goes before the depth renderer, still a live member here, because deliver()
    // uses both.
    cancelDepthPipeline();
    m_currentItemPlayedDurationSubscriber.reset();
    m_prepareQueue.reset();
    m_player.reset();
    m_logger.logDebug(QStringLiteral("avatar player deallocated %1").arg(objectName()));
}

void AvatarPlayerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The event's size is in logical pixels: 400x300 at a ratio of 2 is logged as 800x600.
    const QSize pixels = event->size() * devicePixelRatio();
    m_logger.logDebug(QStringLiteral("Drawable size will change to: %1x%2.").arg(pixels.width()).arg(pixels.height()));
}

// Clock thread.
void AvatarPlayerView::deliver(const QImage& image)
{
    // Flat unless the view draws in depth with the pipeline attached (a caller that left depth
    // rendering may have reset only the image view).
    if (m_renderingMode->load() != RenderingMode::depth || !m_depth->isAttached()) {
        (void)m_outputView->setImage(image);
        return;
    }
    std::optional<QRectF> cropRect;
    {
        // updateCropRect() writes the rectangle on the main thread. It is copied under the lock,
        // which is released before the image is converted and offered.
        std::lock_guard lock(m_depthMutex);
        cropRect = m_clockCropRect;
    }
    // Frames the busy camera processing cannot take are dropped; the scene keeps drawing the
    // last processed one. Until there is one the flat frame shows.
    if (auto buffer = makePixelBuffer(image, platform::PixelFormat::bgra32))
        m_depth->offer(buffer, cropRect);
    if (!m_depth->hasCurrentFrame())
        (void)m_outputView->setImage(image);
}

// Shows a cache's frames and starts the clock. A null cache or an unreadable frame list is
// returned as an error, without resuming. A cache with the current one's directory keeps the
// frames already set, so playing it again after pause() only resumes.
platform::Result<void> AvatarPlayerView::play(std::shared_ptr<AvatarCache> cache)
{
    if (!cache)
        return AvatarCache::makeError(AvatarCache::Failure::invalidCache);
    const bool sameCache = m_cache && m_cache->directory == cache->directory;
    m_cache = cache;
    if (!sameCache) {
        auto urls = m_cache->frameURLs();
        if (!urls)
            return urls.error();
        // The player's new frames have no material of their own yet; installLipSync() sets this
        // again once theirs is in.
        m_lipSyncReady = false;
        // Set before applyDepthPipeline() below, because activateDepthRendering() does nothing
        // while no frames are loaded.
        m_framesLoaded = !urls.value().isEmpty();
        m_player->setFrames(std::move(urls.value()), m_cache->cacheURL);
        updateCropRect();
        applyDepthPipeline();
    }
    resume();
    return {};
}

void AvatarPlayerView::resume()
{
    // Without a cache the paused state is kept, so that a later play() still finds something to
    // resume.
    if (!m_cache || !m_isPaused)
        return;
    m_isPaused = false;
    m_player->setPaused(false);
}

void AvatarPlayerView::pause()
{
    if (m_isPaused)
        return;
    m_isPaused = true;
    // The scene forgets its frame: after a resume the flat frames show until a new one is in.
    m_depth->clearCurrentFrame();
    m_player->setPaused(true);
}

// Prepares lip-sync in three stages: crop numbers are taken on the main thread, crops and model
// are made on the prepare queue, and the result is installed back on the main thread. `done` then
// gets whether it was installed; it is not called for a null cache or when the widget is gone by
// that time.
void AvatarPlayerView::prepareHDInference(std::shared_ptr<AvatarCache> cache, std::function<void(bool)> done)
{
    if (!cache)
        return;
    m_cache = cache;
    // Subscribed once and kept across later preparations, since the player stays the same
    // whichever cache is current.
    if (!m_currentItemPlayedDurationSubscriber) {
        platform::Published<double>* source = m_options.playedDuration;
        if (!source)
            source = &AudioEngine::shared().currentItemPlayedDuration;
        AvatarPlayer* player = m_player.get();
        // Posting is all the subscriber does, so it may run on whichever thread sets the value.
        m_currentItemPlayedDurationSubscriber.emplace(
            source->subscribe([player](const double& seconds) { player->playedDurationChanged(seconds); },
                platform::Delivery::immediate));
    }
    const auto store = m_options.modelStore ? *m_options.modelStore : platform::ml::ModelStore::standard();
    const auto sessionOptions = m_options.sessionOptions;
    const QString cacheURL = cache->cacheURL;
    // Crop numbers of both folders, taken here: the cache's records belong to the main thread.
    auto original = cropNumbers(cache->framesData, VideoProcessingMode::wav2lip);
    auto hd = cropNumbers(cache->framesData, VideoProcessingMode::wav2lipHD);
    const QStringList frames = cropSourceFrames(*cache);
    QPointer<AvatarPlayerView> weak(this);
    // Everything the job needs is captured by value, so it does not touch the widget. It is
    // mutable because the crop numbers it captured may be replaced below.
    m_prepareQueue->post([weak, cache, store, sessionOptions, cacheURL, original, hd, frames, done]() mutable {
        const auto choice = lipSyncModelChoice(store, sessionOptions);
        // An older cache holds only the HD crops: the chosen model's are made from its frames.
        auto& chosen = choice.mode == VideoProcessingMode::wav2lip ? original : hd;
        const auto made = makeMissingCrops(
            cacheURL, frames, choice.mode, chosen, choice.mode == VideoProcessingMode::wav2lip ? hd : original, store);
        if (made)
            chosen = *made;
        // A cache with crops for one model only plays with that one.
        std::vector<VideoProcessingMode> modes { choice.mode };
        modes.push_back(choice.mode == VideoProcessingMode::wav2lip ? VideoProcessingMode::wav2lipHD
                                                                    : VideoProcessingMode::wav2lip);
        std::shared_ptr<const LipSyncMaterial> material;
        QStringList failures;
        // The chosen model comes first and the first that loads ends the loop; the other is a
        // fallback. The messages are logged only if both fail.
        for (const auto mode : modes) {
            auto loaded = loadMaterial(
                cacheURL, mode, mode == VideoProcessingMode::wav2lip ? original : hd, store, sessionOptions);
            if (loaded) {
                material = std::move(loaded.value());
                break;
            }
            failures << loaded.error().message;
        }
        // Preparing a cache and loading a model free much of what they allocated: the heap gives
        // those pages back before the program idles.
        platform::releaseFreeHeapMemory();
        // The cache's records and the widget belong to the main thread, so the results are applied
        // there.
        QMetaObject::invokeMethod(qApp, [weak, cache, material, failures, done, made, mode = choice.mode] {
            // Done before the widget is tested: the cache is held by this call and its records
            // should match the crops now on disk even if the widget is gone.
            if (made)
                adoptMadeCrops(*cache, mode, *made);
            if (!weak)
                return;
            // Without lip-sync the avatar stays still while speech plays: worth an error line.
            if (!material)
                weak->m_logger.logError(
                    QStringLiteral("Lip-sync not prepared: %1").arg(failures.join(QStringLiteral("; "))));
            // The mode is that of the material that loaded, which may be the fallback and not the
            // chosen one. Without material the mode given here is not used.
            weak->installLipSync(cache, material ? material->mode : VideoProcessingMode::wav2lip, material, done);
        });
    });
}

void AvatarPlayerView::installLipSync(std::shared_ptr<AvatarCache> cache, VideoProcessingMode mode,
    std::shared_ptr<const LipSyncMaterial> material, const std::function<void(bool)>& done)
{
    // A preparation that failed, or that finished after another cache took over, changes
    // nothing.
    const bool current = material && m_cache && m_cache->directory == cache->directory;
    // Directories are compared, not pointers, so another object for the same cache still counts as
    // current.
    if (current) {
        // The cache's valid frames are brought in line with the loaded model before the player
        // gets the material.
        cache->updateValidFrames(mode);
        m_lipSyncReady = true;
        m_player->setLipSync(material);
        applyDepthPipeline();
    }
    if (done)
        done(current);
}

// Gives up the lip-sync material and the depth pipeline but keeps the frames and the clock: the
// avatar can go on idling, and speaks again only after another prepareHDInference().
void AvatarPlayerView::releaseResources()
{
    m_lipSyncReady = false;
    m_player->setLipSync(nullptr);
    cancelDepthPipeline();
}

void AvatarPlayerView::appendAudio(const platform::PcmBuffer& buffer)
{
    // Only the first channel is used; a buffer without float samples, or with no frames, is
    // ignored.
    const float* samples = buffer.floatData(0);
    if (!samples || buffer.frameLength() <= 0)
        return;
    m_player->appendAudio(std::span<const float>(samples, size_t(buffer.frameLength())));
}

void AvatarPlayerView::appendAudio(std::span<const float> samples)
{
    m_player->appendAudio(samples);
}

void AvatarPlayerView::appendSilence()
{
    m_player->appendSilence();
}

// The player's counters run on from answer to answer, so an answer's figures are differences from
// the snapshot taken at the previous stop: 500 speaking frames then and 740 now means 240 drawn.
// Nothing is logged when no frame was drawn or late in between.
void AvatarPlayerView::stopSpeaking()
{
    m_player->stopSpeaking();
    // How the answer's mouth fared: frames drawn against those the clock had to pass over.
    const auto now = m_player->stats();
    const auto& was = m_answerStart;
    if (now.speakingFrames + now.lateFrames > was.speakingFrames + was.lateFrames)
        m_logger.logInfo(QStringLiteral("Lip-synced answer: %1 frames drawn, %2 late, %3 jobs skipped, %4 results "
                                        "discarded, %5 clock ticks dropped")
                             .arg(now.speakingFrames - was.speakingFrames)
                             .arg(now.lateFrames - was.lateFrames)
                             .arg(now.skippedJobs - was.skippedJobs)
                             .arg(now.discardedResults - was.discardedResults)
                             .arg(now.skippedTicks - was.skippedTicks));
    // Replaced only after the line is logged, because `was` refers to this very snapshot.
    m_answerStart = now;
}

// Gives the same rectangle to the image view, for flat frames, and to the copy deliver() passes on
// with depth frames. It is empty without a cache or when cropping is off.
void AvatarPlayerView::updateCropRect()
{
    std::optional<QRectF> rect;
    if (m_cache && cropsFrames)
        rect = avatarCropRect(m_cache->wav2LipFaceRect, m_cache->faceRect);
    m_outputView->setCropRect(rect);
    std::lock_guard lock(m_depthMutex);
    m_clockCropRect = rect;
}

void AvatarPlayerView::showAppIconPlaceholder()
{
    const QIcon icon = QApplication::windowIcon();
    const QList<QSize> sizes = icon.availableSizes();
    if (icon.isNull() || sizes.isEmpty())
        return;
    // The largest size by area, so the placeholder is drawn from the most detailed image the icon
    // offers.
    const QSize size = *std::max_element(
        sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() * a.height() < b.width() * b.height(); });
    const QImage image = icon.pixmap(size).toImage();
    if (image.isNull())
        return;
    // Leaves a transparent margin of 50 pixels on each side: a 256x256 icon gets a 356x356 canvas.
    QImage canvas(image.width() + 100, image.height() + 100, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    // The painter is a temporary, so painting has ended by the close of this statement, before the
    // canvas is handed on.
    QPainter(&canvas).drawImage(50, 50, image);
    (void)m_outputView->setImage(canvas);
}

// Records the mode wanted and starts the change. Depth is only prepared here, and flat frames go
// on until activateDepthRendering() runs; the switch back to regular takes effect at once.
void AvatarPlayerView::setExpectedRenderingMode(RenderingMode mode)
{
    auto& client = m_depth->client();
    const auto wanted = mode == RenderingMode::depth ? DepthPipelineClient::RenderingMode::depth
                                                     : DepthPipelineClient::RenderingMode::regular;
    // The expected mode starts or is reset to none, which equals neither value, so a first request
    // for regular still goes through.
    if (client.expectedRenderingMode == wanted)
        return;
    client.expectedRenderingMode = wanted;
    if (mode == RenderingMode::depth) {
        prepareDepthPipelineIfNeeded();
        return;
    }
    m_outputView->setRenderingMode(RenderingMode::regular);
    // The flag is cleared before the pipeline is cancelled, so deliver() already sends flat frames
    // and a composition still under way is not shown.
    m_renderingMode->store(RenderingMode::regular);
    cancelDepthPipeline();
}

// The mode last asked for, which may differ from the one being drawn; none when it was forgotten.
std::optional<RenderingMode> AvatarPlayerView::expectedRenderingMode() const
{
    const auto mode = m_depth->client().expectedRenderingMode;
    if (!mode)
        return std::nullopt;
    return *mode == DepthPipelineClient::RenderingMode::depth ? RenderingMode::depth : RenderingMode::regular;
}

// Leaves what is drawn as it is. The next setExpectedRenderingMode() then acts even if it asks for
// the same mode again.
void AvatarPlayerView::forgetExpectedRenderingMode()
{
    m_depth->client().expectedRenderingMode.reset();
}

void AvatarPlayerView::prepareDepthPipelineIfNeeded()
{
    m_depth->client().prepareDepthPipelineIfNeeded();
}

void AvatarPlayerView::applyDepthPipeline()
{
    m_depth->client().applyDepthPipeline();
}

// After the common part of applyDepthPipeline(): switches over once a companion's frames are
// loaded (play() applies the pipeline again when they are).
void AvatarPlayerView::activateDepthRendering()
{
    if (!m_framesLoaded)
        return;
    // Attached before the flag is raised: deliver() wants both, so the clock thread keeps to flat
    // frames until the renderer can take them.
    m_depth->attach();
    m_outputView->setRenderingMode(RenderingMode::depth);
    m_renderingMode->store(RenderingMode::depth);
}

// Stops depth frames at the source by way of the flag. The image view's own mode is not changed
// here; setExpectedRenderingMode() does that.
void AvatarPlayerView::cancelDepthPipeline()
{
    m_depth->cancelDepthPipeline();
    m_renderingMode->store(RenderingMode::regular);
}

void AvatarPlayerView::draw()
{
    // Asks the image view's mode, not the shared flag: flat images are shown by setImage() and
    // need no drawing from here.
    if (m_outputView->renderingMode() != RenderingMode::depth)
        return;
    m_depth->draw();
}

} // namespace kalvo
