#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayer.h"
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayerItemVideoOutput.h"
#include "OrbiskCorvex/core/processors/ZVKImageProcessor.h"
#include "OrbiskCorvex/core/timing/ZVKDisplayLinkManager.h"
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "OrbiskCorvex/core/views/ZVKPixelBufferDisplayView.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"
#include "platform/core/SerialQueue.h"

#include <QColor>
#include <QUrl>

#include <memory>
#include <mutex>
#include <thread>

class ZVKVideoRenderableView;

class ZVK_EXPORT ZVKVideoRenderableViewDelegate {
public:
    virtual ~ZVKVideoRenderableViewDelegate() = default;
    virtual void renderableViewChangedPlayingState(ZVKVideoRenderableView*) { }
};

// Plays a movie: a file, or an edit (a composition asset, drawn by its video composition):
// frames are pulled on display-link ticks (at most 30 a second), shown on screen through a
// pixel-buffer display view, and handed to the composer as the view's context. The movie it is
// made with plays muted, one set later with its sound; every movie loops until told otherwise. A
// movie whose name carries ".rgba" before its extension holds its opacity as grey in the lower
// half of every frame.
class ZVK_EXPORT ZVKVideoRenderableView : public ZVKRenderableView {
public:
    // Without a display link manager the shared one drives the frames. A view whose movie cannot
    // be played (no video track) has no player.
    ZVKVideoRenderableView(
        QWidget* parent, const QUrl& videoURL, std::shared_ptr<ZVKDisplayLinkManager> displayLinkManager = nullptr);
    // An asset read from a file brings its URL; any other (an edit) needs one given beside it, or
    // no movie is loaded.
    ZVKVideoRenderableView(QWidget* parent, std::shared_ptr<ZVKAsset> asset,
        std::shared_ptr<ZVKDisplayLinkManager> displayLinkManager = nullptr);
    // The asset plays; the URL names it (an ".rgba" one marks an alpha-layer movie). Without an
    // asset, the URL's file.
    ZVKVideoRenderableView(QWidget* parent, const QUrl& videoURL, std::shared_ptr<ZVKAsset> asset,
        std::shared_ptr<ZVKDisplayLinkManager> displayLinkManager = nullptr);
    ~ZVKVideoRenderableView() override;

    const QUrl& videoURL() const { return m_videoURL; }
    // Plays the URL's file instead (an empty URL: nothing), on a new player that is not muted; an
    // equal URL changes nothing.
    void setVideoURL(const QUrl& url);
    const std::shared_ptr<ZVKAsset>& internalAsset() const { return m_internalAsset; }
    // Keeps the asset and reads its stills (the first frame, the snapshot) from now on; it does not
    // load it for playing. The asset already held changes nothing.
    void setInternalAsset(std::shared_ptr<ZVKAsset> asset);
    const std::shared_ptr<ZVKMediaPlayer>& player() const { return m_player; }
    const std::shared_ptr<ZVKMediaPlayerItem>& playerItem() const { return m_playerItem; }
    bool alphaLayerIncluded() const { return m_alphaLayerIncluded; }
    // Marks the movie as one with an alpha layer (or not), whatever its URL says.
    void setAlphaLayerIncluded(bool included);
    platform::Size actualVideoSize() const { return m_videoSizeConsideringOrientation; }
    float videoAspect() const { return m_videoAspect; }
    std::int64_t videoOrientation() const { return m_videoOrientation; }
    platform::MediaTime duration() const;
    bool isFirstFrameExist() const { return bool(m_originalFirstFrameRenderableViewContext); }
    bool playing() const;
    void setPlaying(bool playing);
    bool looped() const { return m_looped; }
    void setLooped(bool looped) { m_looped = looped; }
    bool autoplay() const { return m_autoplay; }
    void setAutoplay(bool autoplay);
    bool muted() const;
    void setMuted(bool muted);
    float volume() const;
    void setVolume(float volume);
    // Whether the movie has sound.
    bool containsAudioTrack() const;
    // The player's periodic time observers (null without a block or a player). The queue must
    // outlive the observer; null is the main thread.
    std::shared_ptr<ZVKMediaPlayer::TimeObserver> addPeriodicTimeObserverForInterval(
        platform::MediaTime interval, const platform::Executor* queue, ZVKMediaPlayer::TimeObserverBlock block);
    void removeTimeObserver(const std::shared_ptr<ZVKMediaPlayer::TimeObserver>& observer);
    // Shown where the picture does not cover the view: black, or clear for a movie with an alpha
    // layer, until set.
    QColor videoBackgroundColor() const { return m_videoBackgroundColor; }
    void setVideoBackgroundColor(const QColor& color);
    platform::MediaTime currentTime() const;
    void setCurrentTime(platform::MediaTime time);
    ZVKContentMode contentMode() const { return m_contentMode.load(); }
    void setContentMode(ZVKContentMode mode) { m_contentMode.store(mode); }
    void setDelegate(std::weak_ptr<ZVKVideoRenderableViewDelegate> delegate) { m_delegate = std::move(delegate); }
    ZVKRenderableViewContextRef lastVideoFrame() const;
    ZVKPixelBufferDisplayView* pixelBufferDisplayView() const { return m_pixelBufferDisplayView; }
    // Give this to the image processor behind the mask provider: a change of its parameters
    // redraws a paused movie's frame through it.
    std::shared_ptr<ZVKImageProcessorDelegate> imageProcessorDelegate() const;
    // The output the frames are pulled from; null without a movie.
    const std::shared_ptr<ZVKMediaPlayerItemVideoOutput>& videoOutput() const { return m_videoOutput; }
    // Detaches from the output's notices.
    void prepareForDeletion();

    void performRenderWithCompletion(RenderCompletion completion) override;
    ZVKRenderableViewContextRef contextToUseWhenOffscreenContextIsNotAvailable() override;
    QImage snapshot() override { return m_snapshot; }
    void forceSnapshotUpdateWithCompletionHandler(Completion handler) override;
    void setIsMaskingEnabled(bool enabled) override;
    void setMaskProvider(MaskProvider provider) override;
    void setDegreenEnabled(bool enabled) override;
    void setThresholdOfDegreen(double threshold) override;

    // A display-link tick (the tick thread).
    void displayLinkFired(const ZVKTimeStamp& time);
    // The opacity-separated still of an alpha-layer frame: upper colour, lower grey as opacity.
    static QImage createVerticalyAlphaMaskedImageWithImage(const QImage& image);

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Ticks;
    class ProcessorNotices;
    class PullNotices;
    void imageProcessorParametersChanged();
    // Update queue: the item's frames can be read; the frame at the current time is shown.
    void outputMediaDataWillChange();
    bool videoPlayerInit();
    void videoPlayerDeinit();
    void alphaLayerSetup();
    void updateVideoFrame();
    void updateVideoFrameOnQueue();
    bool loadNextVideoFrame();
    void drawVideoFrame();
    void refresh();
    void setLastVideoFrame(ZVKRenderableViewContextRef context);
    // A still from the asset's image reader; null without one.
    platform::PixelBufferRef newImageAtTime(platform::MediaTime time);
    ZVKRenderableViewContextRef newRenderableViewContextAtTime(platform::MediaTime time);

    QUrl m_videoURL;
    std::shared_ptr<ZVKAsset> m_internalAsset;
    // The asset's stills, kept apart from the played frames. Its owner is the thread reading it:
    // a read may wait on other queues, which lets that thread run work handed back to it.
    std::mutex m_imageGeneratorLock;
    std::atomic<std::thread::id> m_imageGeneratorOwner {};
    std::unique_ptr<ZVKAsset::PictureReader> m_internalAssetImageGenerator;
    // The movie's set (item, player, output, orientation, first frame) is read by frame pulls on
    // the update queue and replaced there by the main thread, which may read it at any time.
    std::shared_ptr<ZVKMediaPlayerItem> m_playerItem;
    std::shared_ptr<ZVKMediaPlayer> m_player;
    ZVKNotificationToken m_endObservation;
    std::unique_ptr<platform::SerialQueue> m_updateQueue;
    std::shared_ptr<ZVKDisplayLinkManager> m_displayLinkManager;
    std::shared_ptr<Ticks> m_ticks;
    std::shared_ptr<ProcessorNotices> m_processorNotices;
    std::shared_ptr<PullNotices> m_pullNotices;
    std::shared_ptr<ZVKMediaPlayerItemVideoOutput> m_videoOutput;
    ZVKPixelBufferDisplayView* m_pixelBufferDisplayView = nullptr;
    std::atomic<int> m_framesSkipped { 0 };
    std::mutex m_itemTimeLock;
    platform::MediaTime m_itemTime = platform::MediaTime::zero();
    std::int64_t m_videoOrientation = 4;
    platform::Size m_videoSizeConsideringOrientation;
    float m_videoAspect = 0;
    mutable std::mutex m_lastVideoFrameLock;
    ZVKRenderableViewContextRef m_lastVideoFrame;
    ZVKRenderableViewContextRef m_originalFirstFrameRenderableViewContext;
    QImage m_snapshot;
    bool m_needToUpdateSnapshotWithoutMask = false;
    ZVKRenderPipelineStateRef m_alphaLayerOnscreenState;
    ZVKRenderPipelineStateRef m_alphaLayerOffscreenState;
    ZVKRenderPipelineStateRef m_alphaLayerOffscreenMSAAState;
    std::atomic<bool> m_looped { false };
    std::atomic<bool> m_autoplay { false };
    bool m_alphaLayerIncluded = false;
    std::atomic<ZVKContentMode> m_contentMode { ZVKContentModeScaleToFill };
    std::weak_ptr<ZVKVideoRenderableViewDelegate> m_delegate;
    QColor m_videoBackgroundColor;
    std::atomic<bool> m_hasArea { false };
};
