#pragma once

// The speech-to-lips benchmark's timed avatar: a player over the benchmark's material whose
// presentations, run starts and late ticks are noted with their times, and a view noting when it
// painted each image.
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/MTKImageView.h"
#include "KalvoCompanion/avatar/bench/LipSyncBenchFixture.h"

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kalvo::bench {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Kind = PlayerPresentation::Kind;

inline double ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}
// The image view, noting when each image it paints was painted.
class TimedView : public MTKImageView {
public:
    std::mutex mutex;
    std::vector<std::pair<qint64, steady_clock::time_point>> painted; // image cache key, end of paint

protected:
    void paintEvent(QPaintEvent* event) override
    {
        MTKImageView::paintEvent(event);
        std::lock_guard lock(mutex);
        painted.emplace_back(texture().cacheKey(), steady_clock::now());
    }
};

// A playing avatar whose presentations are timed.
struct TimedPlayer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Kind, steady_clock::time_point>> shown;
    std::vector<qint64> presentedKeys; // cache keys of the images handed to the view, in order
    std::optional<RunStartTrace> runStart;
    qint64 runStartKey = 0;
    std::unique_ptr<AvatarPlayer> player;

    std::atomic<int64_t> presentedCount { 0 };
    // Each late tick of a sustained answer (since `traceStart`, its frame of the answer, the jobs
    // skipped and results discarded by then), printed after it: where the late frames come from.
    struct LateTick {
        double ms;
        int64_t frame;
        int64_t skipped, discarded;
    };
    std::vector<LateTick> lateTicks;
    std::optional<steady_clock::time_point> traceStart;

    explicit TimedPlayer(Fixture& f, TimedView* view = nullptr)
    {
        AvatarPlayer::Options options;
        options.observe = [this](const PlayerPresentation& p) {
            std::lock_guard lock(mutex);
            shown.emplace_back(p.kind, steady_clock::now());
            if (p.kind == Kind::late && traceStart) {
                const auto s = player->stats();
                lateTicks.push_back({ ms(*traceStart, steady_clock::now()), p.samplePosition / 640, s.skippedJobs,
                    s.discardedResults });
            }
            changed.notify_all();
        };
        if (view) {
            options.targetSize = [view] { return view->targetPixelSize(); };
            options.present = [this, view](const QImage& image) {
                {
                    std::lock_guard lock(mutex);
                    presentedKeys.push_back(image.cacheKey());
                }
                presentedCount.fetch_add(1);
                (void)view->setImage(image);
            };
            options.runStarted = [this](const RunStartTrace& trace) {
                {
                    std::lock_guard lock(mutex);
                    if (!runStart) {
                        runStart = trace;
                        runStartKey = presentedKeys.empty() ? 0 : presentedKeys.back();
                    }
                }
                // Wakes the waiting main thread should the frame be painted before this trace.
                QMetaObject::invokeMethod(
                    qApp, [] {}, Qt::QueuedConnection);
            };
        }
        player = std::make_unique<AvatarPlayer>(options);
        player->setFrames(f.urls, f.material->folder);
        player->setLipSync(f.material);
        player->setPaused(false);
    }
    std::optional<steady_clock::time_point> waitForSpeaking(milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        std::optional<steady_clock::time_point> at;
        changed.wait_for(lock, timeout, [&] {
            for (const auto& [kind, time] : shown)
                if (kind == Kind::speaking) {
                    at = time;
                    return true;
                }
            return false;
        });
        return at;
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        shown.clear();
        presentedKeys.clear();
        runStart.reset();
        runStartKey = 0;
    }
};

// When the run's first lip-synced frame (or a later one that replaced it before a paint) was
// painted, once the player has traced the run's start.
inline std::optional<std::chrono::steady_clock::time_point> runStartPainted(TimedPlayer& timed, TimedView& view)
{
    std::lock_guard lock(timed.mutex);
    if (!timed.runStart)
        return std::nullopt;
    std::lock_guard viewLock(view.mutex);
    const auto first = std::find(timed.presentedKeys.begin(), timed.presentedKeys.end(), timed.runStartKey);
    for (const auto& [key, at] : view.painted)
        if (std::find(first, timed.presentedKeys.end(), key) != timed.presentedKeys.end())
            return at;
    return std::nullopt;
}

} // namespace kalvo::bench
