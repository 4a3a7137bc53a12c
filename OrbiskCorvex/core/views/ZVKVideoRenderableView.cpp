/*
 * Builds, swaps and tears down the movie behind the view, and applies its playback settings.
 * Loading goes from a URL or an asset to setInternalAsset, which makes the reader of stills, then
 * to videoPlayerInit, which builds item, player and output and puts them in place on the update
 * queue, where the frame pulls read them. videoPlayerDeinit takes the same set apart before
 * another movie is loaded. Display-link ticks, processor changes and output notices arrive through
 * link objects that the destructor cuts before it takes anything else apart. The view listens for
 * ticks while it has a parent.
 */
#include "OrbiskCorvex/core/views/ZVKVideoRenderableView.h"

#include "OrbiskCorvex/core/utilities/ZVKAlphaLayer.h"

#include <QEvent>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>

#include <mutex>

namespace {

// A link back to the view that the view's destructor cuts: each notice reaches the view under the
// link's own lock (their callers wait on different queues), or nothing once it is cut.
class ViewLink {
public:
    explicit ViewLink(ZVKVideoRenderableView* view)
        : m_view(view)
    {
    }
    // Waits for a notice that is under way, since forward keeps the lock for the whole call; once
    // this returns, no notice touches the view.
    void cut()
    {
        std::lock_guard lock(m_lock);
        m_view = nullptr;
    }

protected:
    template <class Notice> void forward(const Notice& notice)
    {
        // Held across the call, not just the check: otherwise the view could be destroyed between
        // the test of the pointer and its use.
        std::lock_guard lock(m_lock);
        if (m_view)
            notice(*m_view);
    }

private:
    std::mutex m_lock;
    ZVKVideoRenderableView* m_view;
};

// "file:///a/b" and "/a/b" as "/a/b".
std::string localPathOf(const QUrl& url)
{
    // QUrl counts a bare "/a/b" as not local, as it has no file scheme, and toLocalFile would give
    // an empty string for it; path() keeps it.
    return (url.isLocalFile() ? url.toLocalFile() : url.path()).toStdString();
}

} // namespace

// The display link holds its listeners weakly and calls them on its tick thread.
class ZVKVideoRenderableView::Ticks : public ZVKDisplayLinkManagerDelegate, public ViewLink {
public:
    using ViewLink::ViewLink;
    void displayLinkManagerFiredAtTime(ZVKDisplayLinkManager*, const ZVKTimeStamp* time) override
    {
        // A tick without a time stamp is dropped, since the view takes the time by reference.
        if (time)
            forward([&](ZVKVideoRenderableView& view) { view.displayLinkFired(*time); });
    }
};

// The image processor and the frame output hold their delegates weakly too.
class ZVKVideoRenderableView::ProcessorNotices : public ZVKImageProcessorDelegate, public ViewLink {
public:
    using ViewLink::ViewLink;
    void imageProcessorParametersChanged(ZVKImageProcessor*) override
    {
        forward([](ZVKVideoRenderableView& view) { view.imageProcessorParametersChanged(); });
    }
};

class ZVKVideoRenderableView::PullNotices : public ZVKMediaPlayerItemVideoOutputPullDelegate, public ViewLink {
public:
    using ViewLink::ViewLink;
    void outputMediaDataWillChange(ZVKMediaPlayerItemVideoOutput*) override
    {
        forward([](ZVKVideoRenderableView& view) { view.outputMediaDataWillChange(); });
    }
};

ZVKVideoRenderableView::ZVKVideoRenderableView(
    QWidget* parent, const QUrl& videoURL, std::shared_ptr<ZVKDisplayLinkManager> displayLinkManager)
    : ZVKVideoRenderableView(parent, videoURL, nullptr, std::move(displayLinkManager))
{
}

ZVKVideoRenderableView::ZVKVideoRenderableView(
    QWidget* parent, std::shared_ptr<ZVKAsset> asset, std::shared_ptr<ZVKDisplayLinkManager> displayLinkManager)
    : ZVKVideoRenderableView(parent, QUrl(), std::move(asset), std::move(displayLinkManager))
{
}

// The other two constructors end here. The update queue and the three links are made in the
// initialiser list, so they exist before the body loads a movie or registers for ticks.
ZVKVideoRenderableView::ZVKVideoRenderableView(QWidget* parent, const QUrl& videoURL, std::shared_ptr<ZVKAsset> asset,
    std::shared_ptr<ZVKDisplayLinkManager> displayLinkManager)
    : ZVKRenderableView(parent, WithoutContentView {})
    , m_updateQueue(std::make_unique<platform::SerialQueue>("com.orbisk.corvex.videoview.updatequeue"))
    , m_displayLinkManager(displayLinkManager ? std::move(displayLinkManager) : ZVKDisplayLinkManager::sharedManager())
    , m_ticks(std::make_shared<Ticks>(this))
    , m_processorNotices(std::make_shared<ProcessorNotices>(this))
    , m_pullNotices(std::make_shared<PullNotices>(this))
{
    setUpdateRate(2);
    m_pixelBufferDisplayView = new ZVKPixelBufferDisplayView(this);
    m_pixelBufferDisplayView->setGeometry(rect());
    m_pixelBufferDisplayView->setAllowsFrameSkipping(true);
    // Both given: both kept. A URL alone: its file. An asset alone: the file it reads, when it
    // reads one; an edit alone names no movie, and none is loaded.
    QUrl url = videoURL;
    if (!asset && !url.isEmpty())
        asset = ZVKAsset::assetWithPath(localPathOf(url));
    else if (asset && url.isEmpty() && !asset->path().empty())
        url = QUrl::fromLocalFile(QString::fromStdString(asset->path()));
    if (asset && !url.isEmpty()) {
        m_videoURL = url;
        m_alphaLayerIncluded = containsAlphaLayerSubExtension(url);
        // The asset goes in before videoPlayerInit, which takes the tracks from it and the first
        // frame from its reader.
        setInternalAsset(std::move(asset));
        videoPlayerInit();
    }
    // The movie the view is made with plays muted; one set later through setVideoURL plays its sound.
    if (m_player)
        m_player->setMuted(true);
    // Runs without a movie too, so the pipeline states and a default background are there for one
    // set later. It reads m_alphaLayerIncluded, which is why that is settled above.
    alphaLayerSetup();
    if (parent) {
        // event() cannot be reached while the base class is being constructed, so a parent given
        // here is handled here, as event() does for one given later.
        m_displayLinkManager->addListener(m_ticks, 1.0 / 30);
        updateVideoFrame();
    }
}

ZVKVideoRenderableView::~ZVKVideoRenderableView()
{
    // The links are cut first: a tick or notice that comes while the rest is taken apart then
    // finds no view.
    m_ticks->cut();
    m_processorNotices->cut();
    m_pullNotices->cut();
    if (m_displayLinkManager)
        m_displayLinkManager->removeListener(m_ticks);
    m_endObservation = {};
    if (m_player)
        m_player->pause();
    // Must come before the queue is reset, as it does nothing without an update queue.
    prepareForDeletion();
    // Frame steps already queued finish before the members go.
    m_updateQueue.reset();
}

// The old movie is fully let go before the new asset is made. An equal URL without a player, such
// as one whose load failed, is tried again. Playing is not started here.
void ZVKVideoRenderableView::setVideoURL(const QUrl& url)
{
    if (url == m_videoURL && m_player)
        return;
    videoPlayerDeinit();
    m_videoURL = url;
    m_alphaLayerIncluded = containsAlphaLayerSubExtension(url);
    if (!url.isEmpty()) {
        setInternalAsset(ZVKAsset::assetWithPath(localPathOf(url)));
        videoPlayerInit();
    }
    alphaLayerSetup();
}

void ZVKVideoRenderableView::setAlphaLayerIncluded(bool included)
{
    if (included == m_alphaLayerIncluded)
        return;
    m_alphaLayerIncluded = included;
    alphaLayerSetup();
}

void ZVKVideoRenderableView::setInternalAsset(std::shared_ptr<ZVKAsset> asset)
{
    // Work run while this thread waits inside a read cannot take the reader away from it.
    if (asset == m_internalAsset || m_imageGeneratorOwner.load() == std::this_thread::get_id())
        return;
    // The new reader is made before the lock is taken, so a read in progress on another thread is
    // not held up by opening a file.
    m_internalAsset = std::move(asset);
    auto generator = m_internalAsset ? m_internalAsset->newPictureReader() : nullptr;
    std::lock_guard lock(m_imageGeneratorLock);
    // After the swap the local holds the old reader. Being declared before the lock, it is
    // destroyed after the unlock, so the reader's end does not block other threads.
    std::swap(m_internalAssetImageGenerator, generator);
}

// Needs m_internalAsset and its reader in place. Without an asset, a video track or an item it
// returns false before it changes a member, so after videoPlayerDeinit the view stays without a
// player.
bool ZVKVideoRenderableView::videoPlayerInit()
{
    const auto video
        = m_internalAsset ? m_internalAsset->tracksWithMediaType(ZVKMediaTypeVideo) : std::vector<ZVKAsset::Track> {};
    if (video.empty())
        return false;
    auto item = ZVKMediaPlayerItem::initWithAsset(m_internalAsset);
    if (!item)
        return false;
    const std::int64_t orientation = ZVKAsset::orientationOfTransform(video.front().preferredTransform);
    auto firstFrame = newRenderableViewContextAtTime(platform::MediaTime::zero());
    platform::Size natural = video.front().naturalSize;
    // A track that states no usable size takes the size of its first frame; without that frame
    // too, the size is zero.
    if (!(natural.width > 0 && natural.height > 0))
        natural = firstFrame ? firstFrame->internalBufferSize() : platform::Size {};
    // Orientations 3 and 4 keep width and height, the others swap them: a 1920 by 1080 track then
    // counts as 1080 by 1920, with an aspect of 0.5625.
    m_videoSizeConsideringOrientation
        = (orientation == 3 || orientation == 4) ? natural : platform::Size { natural.height, natural.width };
    // A zero height gives an aspect of 0 instead of a division by zero.
    m_videoAspect = m_videoSizeConsideringOrientation.height > 0
        ? float(m_videoSizeConsideringOrientation.width / m_videoSizeConsideringOrientation.height)
        : 0;
    auto output = ZVKMediaPlayerItemVideoOutput::create(item);
    output->setDelegate(m_pullNotices, m_updateQueue.get());
    auto newPlayer = ZVKMediaPlayer::create(item);
    // Each load turns looping on again, so a caller who wants the movie to end must call
    // setLooped(false) after setting it.
    m_looped = true;
    // Frames are pulled on the update queue (also while this runs, from display-link ticks):
    // what the pulls read changes there, between two of them.
    m_updateQueue->runSync([&] {
        m_playerItem = item;
        m_player = newPlayer;
        m_videoOutput = output;
        m_videoOrientation = orientation;
        m_originalFirstFrameRenderableViewContext = firstFrame;
        // Back to the start: until a tick stores the player's time, pulls ask for this movie's
        // first moment, not the position reached in the last one, and loadNextVideoFrame may fall
        // back on the first frame.
        std::lock_guard lock(m_itemTimeLock);
        m_itemTime = platform::MediaTime::zero();
    });
    // Asked for once the members are in place, because outputMediaDataWillChange pulls from
    // m_videoOutput and would find none before.
    output->requestNotificationOfMediaDataChangeWithAdvanceInterval(0);
    // The block holds the player weakly, so a waiting observation does not keep a replaced player
    // alive, and an end notice for one that is gone does nothing.
    std::weak_ptr<ZVKMediaPlayer> player = m_player;
    m_endObservation = ZVKNotificationCenter::defaultCenter().addObserver(
        ZVKMediaPlayerItemDidPlayToEndTimeNotification, m_playerItem.get(), nullptr, [this, player](const auto&) {
            auto strong = player.lock();
            if (!strong)
                return;
            if (m_looped) {
                strong->seekToTime(platform::MediaTime::zero());
                strong->play();
            } else {
                // Queued, not waited for: stopping joins this very thread. Dropped with the view.
                QMetaObject::invokeMethod(
                    this, [this] { setPlaying(false); }, Qt::QueuedConnection);
            }
        });
    return true;
}

// The order matters: the player is paused and the end observation dropped while m_player is still
// set, and the output is detached while m_videoOutput still names it.
void ZVKVideoRenderableView::videoPlayerDeinit()
{
    if (m_player)
        m_player->pause();
    m_endObservation = {};
    prepareForDeletion();
    m_looped = false;
    // An empty snapshot makes the next forceSnapshotUpdateWithCompletionHandler read a still from
    // the new movie.
    m_snapshot = QImage();
    setInternalAsset(nullptr);
    // Taken off the update queue between two pulls, let go here: a player ending its thread
    // must not hold up the queue.
    std::shared_ptr<ZVKMediaPlayerItemVideoOutput> output;
    std::shared_ptr<ZVKMediaPlayer> player;
    std::shared_ptr<ZVKMediaPlayerItem> item;
    ZVKRenderableViewContextRef firstFrame;
    m_updateQueue->runSync([&] {
        output = std::exchange(m_videoOutput, nullptr);
        player = std::exchange(m_player, nullptr);
        item = std::exchange(m_playerItem, nullptr);
        firstFrame = std::exchange(m_originalFirstFrameRenderableViewContext, nullptr);
        // Cleared in the same queue step as the output, so no pull in between can put a frame of
        // the old movie back.
        setLastVideoFrame(nullptr);
    });
    // Comes after the queue step: from there on a tick has no old frame left to draw over the
    // cleared view.
    m_pixelBufferDisplayView->clear();
}

// Called again whenever the movie or its alpha flag changes. The pipeline states are generated
// once and kept; what changes on each call is which one the on-screen renderer uses. The offscreen
// ones are picked in performRenderWithCompletion.
void ZVKVideoRenderableView::alphaLayerSetup()
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return;
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        auto* generator = driver->pipelineStateGenerator();
        const auto fragment = driver->newFunctionWithName("transparentMaskFragmentShader");
        const auto vertex = driver->newFunctionWithName("defaultVertexShaderWithPerspectiveTransform");
        if (!m_alphaLayerOnscreenState)
            m_alphaLayerOnscreenState
                = generator->generateCachedState(driver->newFunctionWithName("defaultVertexShader"), fragment);
        if (!m_alphaLayerOffscreenState)
            m_alphaLayerOffscreenState = generator->generateCachedState(vertex, fragment);
        if (!m_alphaLayerOffscreenMSAAState)
            m_alphaLayerOffscreenMSAAState = generator->generateCachedState(vertex, fragment, true);
        // A movie with an alpha layer needs the mask shader to join its two halves; any other goes
        // back to the default state, which also undoes an earlier alpha movie's choice.
        m_pixelBufferDisplayView->textureRenderer()->setRenderPipelineState(
            m_alphaLayerIncluded ? m_alphaLayerOnscreenState : generator->defaultState());
    });
    // Both defaults are valid colours, so a colour already in place, a caller's included, is kept.
    if (!m_videoBackgroundColor.isValid())
        setVideoBackgroundColor(m_alphaLayerIncluded ? QColor(Qt::transparent) : QColor(Qt::black));
}

platform::PixelBufferRef ZVKVideoRenderableView::newImageAtTime(platform::MediaTime time)
{
    // Asked again from work run while this thread waits in a read: no still, rather than a wait
    // for itself.
    if (m_imageGeneratorOwner.load() == std::this_thread::get_id())
        return nullptr;
    // The mutex is not recursive, hence the owner check before it. That check needs no lock: a
    // thread can find its own id there only if it stored it itself, further up its own stack.
    std::lock_guard lock(m_imageGeneratorLock);
    m_imageGeneratorOwner = std::this_thread::get_id();
    platform::MediaTime actual;
    auto image = m_internalAssetImageGenerator ? m_internalAssetImageGenerator->frameAt(time, &actual) : nullptr;
    // Cleared before the lock is released; a stale id would make this thread's later reads return
    // null.
    m_imageGeneratorOwner = std::thread::id();
    return image;
}

ZVKRenderableViewContextRef ZVKVideoRenderableView::newRenderableViewContextAtTime(platform::MediaTime time)
{
    auto frame = newImageAtTime(time);
    return frame ? ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferNoCopy(frame.get())
                 : nullptr;
}

// The delegate hears of each call that reaches a player, even one that repeats the current state.
void ZVKVideoRenderableView::setPlaying(bool playing)
{
    if (!m_player)
        return;
    if (playing)
        m_player->play();
    else
        m_player->pause();
    if (auto delegate = m_delegate.lock())
        delegate->renderableViewChangedPlayingState(this);
}

void ZVKVideoRenderableView::setAutoplay(bool autoplay)
{
    const bool was = m_autoplay;
    m_autoplay = autoplay;
    // Acts on the change from off to on. Without a parent the start is left to event(), when the
    // view gets one; turning autoplay off does not pause.
    if (autoplay && !was && parentWidget())
        setPlaying(true);
}

bool ZVKVideoRenderableView::muted() const
{
    return m_player && m_player->isMuted();
}

void ZVKVideoRenderableView::setMuted(bool muted)
{
    if (m_player && m_player->isMuted() != muted)
        m_player->setMuted(muted);
}

float ZVKVideoRenderableView::volume() const
{
    return m_player ? m_player->volume() : 0.0f;
}

void ZVKVideoRenderableView::setVolume(float volume)
{
    if (m_player && m_player->volume() != volume)
        m_player->setVolume(volume);
}

bool ZVKVideoRenderableView::containsAudioTrack() const
{
    if (!m_playerItem)
        return false;
    // Blocks the caller until the item has loaded, so that the answer does not come from a
    // half-read movie.
    m_playerItem->waitUntilLoaded();
    return m_playerItem->containsAudio();
}

// The observer belongs to the current player; after setVideoURL has brought a new one, it must be
// added again.
std::shared_ptr<ZVKMediaPlayer::TimeObserver> ZVKVideoRenderableView::addPeriodicTimeObserverForInterval(
    platform::MediaTime interval, const platform::Executor* queue, ZVKMediaPlayer::TimeObserverBlock block)
{
    if (!block || !m_player)
        return nullptr;
    return m_player->addPeriodicTimeObserverForInterval(interval, queue, std::move(block));
}

void ZVKVideoRenderableView::removeTimeObserver(const std::shared_ptr<ZVKMediaPlayer::TimeObserver>& observer)
{
    if (m_player)
        m_player->removeTimeObserver(observer);
}

void ZVKVideoRenderableView::setVideoBackgroundColor(const QColor& color)
{
    if (color == m_videoBackgroundColor)
        return;
    m_videoBackgroundColor = color;
    // Both widgets take the colour, as the display view covers this one. The casts give the list a
    // single element type.
    for (QWidget* widget : { static_cast<QWidget*>(this), static_cast<QWidget*>(m_pixelBufferDisplayView) }) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, color);
        widget->setPalette(palette);
    }
    m_pixelBufferDisplayView->textureRenderer()->setBackgroundColor(ZVKColor::colorWithSystemColor(color));
    // What is on screen takes the colour now, not at the next frame.
    if (m_updateQueue)
        m_updateQueue->runSync([this] {
            if (lastVideoFrame())
                drawVideoFrame();
            else
                m_pixelBufferDisplayView->clear();
        });
}

// The processor holds its delegate weakly; m_processorNotices keeps it alive for as long as the
// view lives.
std::shared_ptr<ZVKImageProcessorDelegate> ZVKVideoRenderableView::imageProcessorDelegate() const
{
    return m_processorNotices;
}

void ZVKVideoRenderableView::prepareForDeletion()
{
    if (m_videoOutput && m_updateQueue)
        m_videoOutput->setDelegate({}, nullptr);
}

void ZVKVideoRenderableView::setCurrentTime(platform::MediaTime time)
{
    if (!m_player)
        return;
    m_player->seekToTime(time);
    // While paused, displayLinkFired returns early if a frame is held. Dropping the frame lets the
    // next tick pull the one at the new time; a playing movie gets there by itself.
    if (!playing())
        setLastVideoFrame(nullptr);
}

bool ZVKVideoRenderableView::event(QEvent* event)
{
    const bool handled = ZVKRenderableView::event(event);
    if (event->type() == QEvent::ParentChange) {
        // In a superview: the frame clock runs (at most 30 pulls a second); out of it, it stops.
        if (parentWidget()) {
            m_displayLinkManager->addListener(m_ticks, 1.0 / 30);
            updateVideoFrame();
            // Completes a setAutoplay(true) made while the view had no parent.
            if (m_autoplay)
                setPlaying(true);
        } else {
            m_displayLinkManager->removeListener(m_ticks);
            setPlaying(false);
        }
    }
    return handled;
}

void ZVKVideoRenderableView::resizeEvent(QResizeEvent* event)
{
    ZVKRenderableView::resizeEvent(event);
    m_pixelBufferDisplayView->setGeometry(rect());
    // Kept as an atomic so that drawVideoFrame, on the update queue, need not ask the widget for
    // its size.
    m_hasArea = width() > 0 && height() > 0;
}
