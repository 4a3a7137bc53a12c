#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/output/composition/ZVKVideoComposition.h"
#include "OrbiskCorvex/output/timeline/ZVKTimelineThumbnailGeneratorDelegate.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"

#include <QImage>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Paints a strip of a movie's frames, one every interval, each the exact frame showing in the
// middle of its slot, upright (its track's preferred transform applied), on a worker thread. The
// movie is a file or an edit; an edit is drawn by the video composition given (without one, as
// the asset draws it), so that it is pictured without being exported first. Slots are at most
// 4000 pixels a side and the strip at most 4000 wide. Cancelling or releasing the generator stops
// the worker before the next frame.
class ZVK_EXPORT ZVKTimelineThumbnailGenerator {
public:
    // A zero-length range covers the whole movie.
    ZVKTimelineThumbnailGenerator(std::shared_ptr<ZVKAsset> asset,
        std::shared_ptr<const ZVKVideoComposition> videoComposition, platform::MediaTimeRange timeRange,
        platform::MediaTime snapshotsTimeInterval, platform::Size snapshotSize);
    ~ZVKTimelineThumbnailGenerator();

    // False while running, and for a range outside the movie or an interval that is not positive
    // (state 3).
    bool start();
    // True when it was running; the worker then reports state 0.
    bool cancel();

    bool running() const { return m_running.load(); }
    ZVKTimelineGeneratorState state() const { return m_state.load(); }
    float progress() const { return m_progress.load(); }
    QImage timelineSnapshot() const;
    platform::Size timelineSnapshotSize() const { return m_timelineSnapshotSize; }
    platform::Size snapshotSize() const { return m_snapshotSize; }
    // The middle of each slot, in order.
    std::vector<platform::MediaTime> requestedTimes() const;
    void setDelegate(std::weak_ptr<ZVKTimelineThumbnailGeneratorDelegate> delegate);

private:
    void run(std::vector<platform::MediaTime> times);
    platform::MediaTime duration() const;
    void changeState(ZVKTimelineGeneratorState state);
    std::shared_ptr<ZVKTimelineThumbnailGeneratorDelegate> delegate() const;
    void join();

    // What the frames are read from: the asset, drawn by the video composition when one is given.
    std::shared_ptr<ZVKAsset> m_imageSource;
    platform::MediaTimeRange m_timeRange;
    platform::MediaTime m_interval;
    platform::Size m_snapshotSize;
    platform::Size m_timelineSnapshotSize;
    float m_snapshotsFractionalCount = 0;
    mutable std::recursive_mutex m_snapshotLock;
    QImage m_timelineSnapshot;
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_cancelled { false };
    std::atomic<ZVKTimelineGeneratorState> m_state { ZVKTimelineGeneratorStateIdle };
    std::atomic<float> m_progress { 0 };
    mutable std::mutex m_delegateLock;
    std::weak_ptr<ZVKTimelineThumbnailGeneratorDelegate> m_delegate;
    std::mutex m_workerLock;
    std::thread m_worker;
};
