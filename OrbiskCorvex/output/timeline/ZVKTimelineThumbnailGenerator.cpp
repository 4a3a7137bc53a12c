/*
 * Draws evenly spaced video frames side by side into one strip image on a worker thread. The
 * constructor fixes the range, the slot size and the strip; start() checks them and hands the list
 * of times to run(), which reads, scales and paints one picture after another and tells the
 * delegate after each. A running flag admits one run at a time, and a cancel flag is looked at
 * between pictures. The delegate hears of the start on the caller's thread and of progress and the
 * end on the worker's. Separate locks guard the thread, the delegate and the strip.
 */
#include "ZVKTimelineThumbnailGenerator.h"

#include "OrbiskCorvex/output/composition/CompositionAsset.h"

#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMaximumSide = 4000;

// A duration of zero passes: the constructor reads it as the whole asset.
bool isValidRange(const platform::MediaTimeRange& range)
{
    return range.start.isNumeric() && range.duration.isNumeric() && range.duration.epoch == 0
        && range.duration.value >= 0;
}

} // namespace

ZVKTimelineThumbnailGenerator::ZVKTimelineThumbnailGenerator(std::shared_ptr<ZVKAsset> asset,
    std::shared_ptr<const ZVKVideoComposition> videoComposition, platform::MediaTimeRange timeRange,
    platform::MediaTime snapshotsTimeInterval, platform::Size snapshotSize)
    : m_imageSource(videoComposition ? CompositionAsset::assetWithAsset(asset, std::move(videoComposition), nullptr)
                                     : std::move(asset))
    , m_timeRange(timeRange)
    , m_interval(snapshotsTimeInterval)
{
    // Must come before the count below, which divides this duration by the interval.
    if (isValidRange(m_timeRange) && m_timeRange.duration.value == 0)
        m_timeRange = { platform::MediaTime::zero(), duration() };
    double w = snapshotSize.width, h = snapshotSize.height;
    if (w > kMaximumSide) {
        h = kMaximumSide * h / w;
        w = kMaximumSide;
    }
    // Works on the height already reduced above. 5000 x 10000 first becomes 4000 x 8000 and then
    // 2000 x 4000, so the shape is kept and neither side exceeds the limit.
    if (h > kMaximumSide) {
        w = kMaximumSide * w / h;
        h = kMaximumSide;
    }
    // The count may be fractional: 10 s at an interval of 4 s give 2.5, so the strip is two and a
    // half slots wide and its edge cuts the last picture.
    m_snapshotsFractionalCount = float(m_timeRange.duration.seconds() / m_interval.seconds());
    const double count = std::isfinite(m_snapshotsFractionalCount) && m_snapshotsFractionalCount > 0
        ? double(m_snapshotsFractionalCount)
        : 1.0;
    m_timelineSnapshotSize = { w * count, h };
    // Shrinks slots and strip together. 40 slots of 200 x 100 would be 8000 wide, so the strip
    // becomes 4000 x 50 and a slot 100 x 50. The slot's height is worked out before its width is
    // overwritten.
    if (w * count > kMaximumSide) {
        m_timelineSnapshotSize = { kMaximumSide, kMaximumSide * h / (w * count) };
        const double slot = kMaximumSide / count;
        h = slot * h / w;
        w = slot;
    }
    m_snapshotSize = { w, h };
    m_timelineSnapshot = QImage(int(std::ceil(m_timelineSnapshotSize.width)),
        int(std::ceil(m_timelineSnapshotSize.height)), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels. This is the only clearing, so a later run paints over the
    // strip of the one before.
    m_timelineSnapshot.fill(Qt::transparent);
}

ZVKTimelineThumbnailGenerator::~ZVKTimelineThumbnailGenerator()
{
    // Set before joining, so the worker stops at its next picture and the wait does not last for
    // the whole run.
    m_cancelled.store(true);
    join();
}

void ZVKTimelineThumbnailGenerator::join()
{
    std::lock_guard lock(m_workerLock);
    // A thread cannot join itself. When a delegate starts again from the worker's last callback,
    // this runs on that worker, which is detached instead.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
    else if (m_worker.joinable())
        m_worker.detach();
}

std::vector<platform::MediaTime> ZVKTimelineThumbnailGenerator::requestedTimes() const
{
    std::vector<platform::MediaTime> times;
    // Without a positive interval the loop below would never reach the end.
    if (!m_interval.isNumeric() || m_interval.value <= 0)
        return times;
    const platform::MediaTime end = m_timeRange.end();
    for (platform::MediaTime t = m_timeRange.start; t < end; t = t + m_interval) {
        // Each time is the middle of its slot, and the last slot ends with the range. For 10 s at
        // 4 s the slots last 4, 4 and 2 s, giving 2, 6 and 9 s.
        const platform::MediaTime slot = std::min(m_interval, end - t);
        times.push_back(t + platform::MediaTime::make(slot.value / 2, slot.timescale));
    }
    return times;
}

std::shared_ptr<ZVKTimelineThumbnailGeneratorDelegate> ZVKTimelineThumbnailGenerator::delegate() const
{
    std::lock_guard lock(m_delegateLock);
    // Returns an owning pointer and releases the lock, so the callback runs without it and may
    // itself call setDelegate().
    return m_delegate.lock();
}

void ZVKTimelineThumbnailGenerator::setDelegate(std::weak_ptr<ZVKTimelineThumbnailGeneratorDelegate> delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_delegate = std::move(delegate);
}

void ZVKTimelineThumbnailGenerator::changeState(ZVKTimelineGeneratorState state)
{
    // Stored before the delegate is told, so the new state is already in place during the
    // callback.
    m_state.store(state);
    if (const auto told = delegate())
        told->timelineThumbnailGeneratorStateDidChange(*this, state);
}

QImage ZVKTimelineThumbnailGenerator::timelineSnapshot() const
{
    std::lock_guard lock(m_snapshotLock);
    return m_timelineSnapshot.copy();
}

bool ZVKTimelineThumbnailGenerator::start()
{
    // The exchange tests and claims in one step, so of two simultaneous callers only one goes on.
    if (m_running.exchange(true))
        return false;
    // The flag is cleared before the last callback, so the previous thread may still exist here.
    // Assigning over a joinable std::thread would end the program.
    join();
    m_progress.store(0);
    const platform::MediaTime duration = this->duration();
    if (!isValidRange(m_timeRange) || m_timeRange.start > duration || m_timeRange.end() > duration
        || !m_interval.isNumeric() || m_interval.value <= 0) {
        m_running.store(false);
        changeState(ZVKTimelineGeneratorStateFailed);
        return false;
    }
    changeState(ZVKTimelineGeneratorStateRunning);
    m_cancelled.store(false);
    std::lock_guard lock(m_workerLock);
    m_worker = std::thread([this, times = requestedTimes()] { run(times); });
    return true;
}

bool ZVKTimelineThumbnailGenerator::cancel()
{
    if (!m_running.load())
        return false;
    // Only a request: the worker reports the idle state before its next picture. If the last
    // picture is already under way, the run still ends as finished.
    m_cancelled.store(true);
    return true;
}

void ZVKTimelineThumbnailGenerator::run(std::vector<platform::MediaTime> times)
{
    auto reader = m_imageSource ? m_imageSource->newPictureReader() : nullptr;
    const auto video
        = m_imageSource ? m_imageSource->tracksWithMediaType(ZVKMediaTypeVideo) : std::vector<ZVKAsset::Track> {};
    // The frames as recorded, turned the way the track is shown.
    const platform::AffineTransform turn
        = video.empty() ? platform::AffineTransform::identity() : video.front().preferredTransform;
    // The shift is left out because QImage::transformed() moves the result into view by itself.
    const QTransform upright(turn.a, turn.b, turn.c, turn.d, 0, 0);
    const float total = std::ceil(m_snapshotsFractionalCount);
    double offset = 0;
    int counter = 1;
    for (const platform::MediaTime& time : times) {
        if (m_cancelled.load()) {
            m_running.store(false);
            changeState(ZVKTimelineGeneratorStateIdle);
            return;
        }
        platform::MediaTime actual;
        const platform::PixelBufferRef image = reader ? reader->frameAt(time, &actual) : nullptr;
        if (!image) {
            m_running.store(false);
            changeState(ZVKTimelineGeneratorStateFailed);
            return;
        }
        // Uses the buffer's memory without copying it, so image must outlive picture.
        QImage picture(image->baseAddress(), image->width(), image->height(), image->bytesPerRow(),
            QImage::Format_ARGB32_Premultiplied);
        if (!upright.isIdentity())
            picture = picture.transformed(upright);
        // The larger ratio fills the slot and lets the rest be clipped. A 1920 x 1080 picture in a
        // 100 x 100 slot is drawn about 178 x 100, centred.
        const float scale = std::max(float(m_snapshotSize.width) / float(picture.width()),
            float(m_snapshotSize.height) / float(picture.height()));
        const QRectF slot(offset, 0, m_snapshotSize.width, m_snapshotSize.height);
        QRectF target(0, 0, picture.width() * scale, picture.height() * scale);
        target.moveCenter(slot.center());
        QImage strip;
        {
            // Held for painting and copying but not for the callback below, so the delegate may
            // call timelineSnapshot(), which takes the same lock.
            std::lock_guard lock(m_snapshotLock);
            QPainter painter(&m_timelineSnapshot);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.setClipRect(slot);
            painter.drawImage(target, picture);
            painter.end();
            strip = m_timelineSnapshot.copy();
        }
        offset += m_snapshotSize.width;
        // The total is rounded up to match the list of times: with a count of 2.5 the steps are
        // 1/3, 2/3 and 1.
        const float progress = float(counter) / total;
        m_progress.store(progress);
        if (const auto told = delegate())
            told->timelineThumbnailGeneratorDidUpdateSnapshot(*this, strip, progress);
        ++counter;
    }
    // Cleared before the delegate is told, so that it can call start() from within the callback.
    m_running.store(false);
    changeState(ZVKTimelineGeneratorStateFinished);
}

platform::MediaTime ZVKTimelineThumbnailGenerator::duration() const
{
    return m_imageSource ? m_imageSource->duration() : platform::MediaTime::zero();
}
