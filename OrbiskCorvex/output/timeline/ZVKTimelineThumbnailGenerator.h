#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/timeline/ZVKTimelineThumbnailGeneratorDelegate.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"

#include <QImage>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Paints a strip of a movie's frames, one every interval, each the exact frame showing in the
// middle of its slot, on a worker thread. Slots are at most 4000 pixels a side and the strip at
// most 4000 wide. Cancelling or releasing the generator stops the worker before the next frame.
class ZVK_EXPORT ZVKTimelineThumbnailGenerator {
public:
    // A zero-length range covers the whole movie.
    ZVKTimelineThumbnailGenerator(std::string path, platform::MediaTimeRange timeRange,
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
    void changeState(ZVKTimelineGeneratorState state);
    std::shared_ptr<ZVKTimelineThumbnailGeneratorDelegate> delegate() const;
    void join();

    std::string m_path;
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
