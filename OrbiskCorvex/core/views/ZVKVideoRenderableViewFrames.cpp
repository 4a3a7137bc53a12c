/*
 * Carries a movie frame from the output to the screen, the composer and the snapshot. A tick
 * stores the player's time and runs a pull on the update queue: loadNextVideoFrame keeps the
 * newest frame as the last one, and drawVideoFrame shows it, masked or degreened if asked. The
 * composer is given that same last frame as its context, while snapshots are read apart from
 * playback, from the asset's own reader. The last frame and the item time each have a lock, since
 * several threads use them.
 */
#include "OrbiskCorvex/core/views/ZVKVideoRenderableView.h"

#include <QTransform>

#include <mutex>

// The movie's frames: pulled on the update queue at display-link ticks, drawn on screen through
// the display view, handed to the composer as the view's context; and the view's snapshot.

namespace {

// The QImage constructor only wraps the buffer's memory; copy() gives the result pixels of its
// own, which stay valid after the buffer is released. A null buffer gives a null image.
QImage imageOf(platform::PixelBuffer* buffer)
{
    if (!buffer)
        return {};
    return QImage(buffer->baseAddress(), buffer->width(), buffer->height(), buffer->bytesPerRow(),
        QImage::Format_ARGB32_Premultiplied)
        .copy();
}

} // namespace

void ZVKVideoRenderableView::outputMediaDataWillChange()
{
    // The frame at the current time may not have been pulled yet (no tick since the movie came).
    if (!lastVideoFrame())
        loadNextVideoFrame();
    drawVideoFrame();
}

void ZVKVideoRenderableView::imageProcessorParametersChanged()
{
    // From the processor's thread: the player is looked at on the update queue.
    if (m_updateQueue)
        m_updateQueue->runSync([this] {
            // A playing movie is left alone, as its next frame is drawn with the new parameters.
            if (!playing())
                drawVideoFrame();
        });
}
ZVKRenderableViewContextRef ZVKVideoRenderableView::lastVideoFrame() const
{
    std::lock_guard lock(m_lastVideoFrameLock);
    return m_lastVideoFrame;
}

// Mode and orientation are stamped on a frame as it is stored, so a later setContentMode shows
// from the next stored frame on. Storing the frame already held changes nothing.
void ZVKVideoRenderableView::setLastVideoFrame(ZVKRenderableViewContextRef context)
{
    std::lock_guard lock(m_lastVideoFrameLock);
    if (context == m_lastVideoFrame)
        return;
    if (context) {
        context->setContentMode(contentMode());
        context->setContentsOrientation(m_videoOrientation);
    }
    m_lastVideoFrame = std::move(context);
}

void ZVKVideoRenderableView::displayLinkFired(const ZVKTimeStamp&)
{
    if (!m_updateQueue)
        return;
    // The player is read where it is replaced: on the update queue.
    m_updateQueue->runSync([this] {
        // A paused movie with a frame has nothing to pull. One without a frame goes on, which is
        // how the picture appears after a seek while paused.
        if (lastVideoFrame() && !playing())
            return;
        {
            std::lock_guard lock(m_itemTimeLock);
            m_itemTime = m_player ? m_player->currentTime() : platform::MediaTime::zero();
        }
        updateVideoFrameOnQueue();
    });
}

void ZVKVideoRenderableView::updateVideoFrame()
{
    if (m_updateQueue)
        m_updateQueue->runSync([this] { updateVideoFrameOnQueue(); });
}

// drawVideoFrame sets the count of failed pulls back to zero: nine in a row draw nothing, the
// tenth draws the held frame and the count starts again. While the application is inactive the
// count is not reset.
void ZVKVideoRenderableView::updateVideoFrameOnQueue()
{
    if (loadNextVideoFrame()) {
        drawVideoFrame();
        return;
    }
    // A stalled movie is drawn again on every tenth tick.
    if (++m_framesSkipped >= 10) {
        auto last = lastVideoFrame();
        if (last && last->pixelBuffer())
            drawVideoFrame();
    }
}

// Runs on the update queue. True means that a frame was stored and should be drawn; false leaves
// the last frame as it was.
bool ZVKVideoRenderableView::loadNextVideoFrame()
{
    if (!m_videoOutput)
        return false;
    platform::MediaTime itemTime;
    {
        std::lock_guard lock(m_itemTimeLock);
        itemTime = m_itemTime;
    }
    // With no frame held, the output is asked for one even if it reports nothing new.
    if (m_videoOutput->hasNewPixelBufferForItemTime(itemTime) || !lastVideoFrame()) {
        if (auto frame = m_videoOutput->copyPixelBufferForItemTime(itemTime, nullptr)) {
            setLastVideoFrame(
                ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferNoCopy(frame.get()));
            return true;
        }
    }
    if (m_autoplay)
        return false;
    // At time zero the still read from the asset stands in until the output delivers; with
    // autoplay on, the check above skips this.
    if (itemTime == platform::MediaTime::zero() && m_originalFirstFrameRenderableViewContext) {
        setLastVideoFrame(m_originalFirstFrameRenderableViewContext);
        return true;
    }
    return false;
}

// Draws the held frame without pulling. An inactive application, a missing frame or a view without
// area draws nothing.
void ZVKVideoRenderableView::drawVideoFrame()
{
    if (!applicationIsActive())
        return;
    m_framesSkipped = 0;
    auto frame = lastVideoFrame();
    if (!frame || !frame->pixelBuffer() || !m_hasArea.load())
        return;
    if (!isMaskingEnabled()) {
        m_pixelBufferDisplayView->drawPixelBuffer(
            frame->pixelBuffer(), frame->contentsOrientation(), frame->contentMode());
        return;
    }
    // The mask stays on the frame, so while playing it is made once per frame. A paused frame gets
    // it anew at each draw, since the provider or its parameters may have changed in between.
    if (!frame->hasMaskCustomPixelBuffer() || !playing())
        addMaskFeaturesToRenderableContext(frame);
    // Reached with masking on only. If degreening fails, nothing is drawn and the screen keeps its
    // picture.
    if (degreenEnabled()) {
        if (auto degreened = createDegreenedPixelBufferFrom(frame->pixelBuffer()))
            m_pixelBufferDisplayView->drawPixelBuffer(
                degreened.get(), frame->contentsOrientation(), frame->contentMode());
        return;
    }
    m_pixelBufferDisplayView->drawPixelBuffer(frame->pixelBuffer(), frame->contentsOrientation(), frame->contentMode());
}

// Called after a setting has changed. A playing movie tries to pull a new frame; a paused one
// redraws the frame it holds.
void ZVKVideoRenderableView::refresh()
{
    if (playing())
        updateVideoFrame();
    else if (m_updateQueue)
        m_updateQueue->runSync([this] { drawVideoFrame(); });
}

void ZVKVideoRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    auto frame = lastVideoFrame();
    if (frame) {
        // The alpha layer goes before masking. A perspective transform selects the MSAA variant;
        // without either case the frame's pipeline state is left as it is.
        if (m_alphaLayerIncluded)
            frame->setCustomPipelineState(
                hasPerspectiveTransform() ? m_alphaLayerOffscreenMSAAState : m_alphaLayerOffscreenState);
        else if (isMaskingEnabled() && hasPerspectiveTransform())
            frame->setCustomPipelineState(renderAlphaMaskedPerspectiveTransformMSAAState());
        setOffscreenContext(frame);
    }
    // Without a frame nothing is made, but the caller still hears back.
    if (completion)
        completion(bool(frame));
}

ZVKRenderableViewContextRef ZVKVideoRenderableView::contextToUseWhenOffscreenContextIsNotAvailable()
{
    // The first frame also becomes the last one, so screen and composer go on from the same
    // picture. Without a first frame this clears the last one and returns null.
    setLastVideoFrame(m_originalFirstFrameRenderableViewContext);
    return m_originalFirstFrameRenderableViewContext;
}

QImage ZVKVideoRenderableView::createVerticalyAlphaMaskedImageWithImage(const QImage& source)
{
    if (source.isNull() || source.height() < 2)
        return {};
    const QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // An odd height leaves the bottom row unused: of 5 rows, 0 and 1 are colour, 2 and 3 their
    // opacity.
    const int half = image.height() / 2;
    QImage colour(image.width(), half, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < half; ++y) {
        const auto* top = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        const auto* bottom = reinterpret_cast<const QRgb*>(image.constScanLine(y + half));
        auto* out = reinterpret_cast<QRgb*>(colour.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int keep = qGray(bottom[x]);
            // The pixels are premultiplied, so colour and alpha are all scaled by the grey: an
            // opaque (200, 100, 50) over grey 128 becomes (100, 50, 25) with alpha 128.
            out[x] = qRgba(qRed(top[x]) * keep / 255, qGreen(top[x]) * keep / 255, qBlue(top[x]) * keep / 255,
                qAlpha(top[x]) * keep / 255);
        }
    }
    // Stretched back to the whole frame's geometry.
    return colour.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void ZVKVideoRenderableView::forceSnapshotUpdateWithCompletionHandler(Completion handler)
{
    // A snapshot is reused unless masking is on, where the mask may have changed, or was turned
    // off since it was taken.
    if (m_snapshot.isNull() || isMaskingEnabled() || m_needToUpdateSnapshotWithoutMask) {
        const platform::MediaTime length = duration();
        // Half the duration, the value rounded toward zero on the same timescale.
        const platform::MediaTime middle = platform::MediaTime::make(length.value / 2, std::max(1, length.timescale));
        // For a length of 901 at timescale 600 this reads the still at 450/600, or 0.75 seconds.
        auto still = newImageAtTime(middle);
        QImage image = imageOf(still.get());
        // The still as the movie is shown: turned by its track's preferred transform.
        const auto video = m_internalAsset ? m_internalAsset->tracksWithMediaType(ZVKMediaTypeVideo)
                                           : std::vector<ZVKAsset::Track> {};
        if (!image.isNull() && !video.empty()) {
            const platform::AffineTransform& turn = video.front().preferredTransform;
            // The translation is left out because transformed() fits the result to the turned
            // picture itself.
            const QTransform upright(turn.a, turn.b, turn.c, turn.d, 0, 0);
            if (!upright.isIdentity())
                image = image.transformed(upright);
        }
        // Done after the turn, so the halves are those of the upright picture.
        if (!image.isNull() && m_alphaLayerIncluded)
            image = createVerticalyAlphaMaskedImageWithImage(image);
        else if (!image.isNull() && isMaskingEnabled())
            image = maskedImageFrom(image);
        // A failed still keeps the old snapshot; the caller hears back all the same.
        if (!image.isNull()) {
            m_snapshot = image;
            m_needToUpdateSnapshotWithoutMask = false;
        }
    }
    if (handler)
        handler();
}

void ZVKVideoRenderableView::setIsMaskingEnabled(bool enabled)
{
    if (enabled == isMaskingEnabled())
        return;
    ZVKRenderableView::setIsMaskingEnabled(enabled);
    refresh();
    // Turning masking off marks the snapshot as out of date, since it may still show the mask.
    m_needToUpdateSnapshotWithoutMask = !enabled;
}

void ZVKVideoRenderableView::setMaskProvider(MaskProvider provider)
{
    ZVKRenderableView::setMaskProvider(std::move(provider));
    refresh();
}

void ZVKVideoRenderableView::setDegreenEnabled(bool enabled)
{
    if (enabled == degreenEnabled())
        return;
    // The base class takes the value first, because the redraw in refresh reads it back.
    ZVKRenderableView::setDegreenEnabled(enabled);
    refresh();
}

void ZVKVideoRenderableView::setThresholdOfDegreen(double threshold)
{
    if (threshold == thresholdOfDegreen())
        return;
    ZVKRenderableView::setThresholdOfDegreen(threshold);
    refresh();
}

platform::MediaTime ZVKVideoRenderableView::duration() const
{
    return m_internalAsset ? m_internalAsset->duration() : platform::MediaTime {};
}

bool ZVKVideoRenderableView::playing() const
{
    // Any rate other than zero counts as playing; without a player the answer is false.
    return m_player && m_player->rate() != 0;
}

platform::MediaTime ZVKVideoRenderableView::currentTime() const
{
    return m_player ? m_player->currentTime() : platform::MediaTime {};
}
