#pragma once

#include "KalvoCompanion/avatar/LipSyncJob.h"
#include "platform/core/CpuClaims.h"
#include "platform/core/RealtimeSync.h"
#include "platform/core/TickClock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kalvo {

// Makes the player's lip-synced frames ahead of the ticks that show them, earliest tick first,
// skipping those it can no longer finish in time.
//
// A material with lanes has its frames made side by side, each whole (decode, features, model,
// blend) on one lane's single-threaded session: a frame split over threads waits at every layer
// for the slowest of them, which on a shared machine is often a descheduled one. The full session
// (two threads) makes a frame sooner but alone, with the lanes idle save those with cores of their
// own beside its threads: it takes a run's first frame, which the clock holds the idle face for,
// the frames only it can still finish in time while the lanes get under way after that frame
// (never later in a run), and every frame of a material without lanes.
//
// Results go to `deliver` on the thread that made them, not necessarily in the order of their
// ticks; those of an older generation are not delivered.
class LipSyncLanes {
public:
    using time_point = platform::TickClock::time_point;

    LipSyncLanes(std::shared_ptr<platform::TickClock> clock, std::function<void(LipSyncResult)> deliver);
    ~LipSyncLanes();
    LipSyncLanes(const LipSyncLanes&) = delete;
    LipSyncLanes& operator=(const LipSyncLanes&) = delete;

    // Starts a thread for each of `material`'s lanes (one at least), each taking every step of a
    // frame but the model once on its lane, the first also on the full session (see
    // Wav2LipInference::warmSteps): an answer's first frames would otherwise pay for their threads'
    // first use of memory and of the libraries. Frames on the full session wait meanwhile.
    void prepare(std::shared_ptr<const LipSyncMaterial> material);
    // Any thread. A job of another generation than the current one is dropped.
    void submit(LipSyncJob job);
    // Jobs of older generations are dropped, queued or not yet delivered.
    void setGeneration(uint64_t generation);
    // After a run's first frame was delivered nothing starts until the clock calls this, having
    // shown the frame or set when it will (`shownAt`; none when it came too late). The ticks after
    // it count from then: the queued jobs are due that much sooner than planned. Frames no lane can
    // make in time go to the full session when they are due within a lane's frame time of then, or
    // within `bridge` where the full session can go on ahead of the ticks until the lanes can (once a
    // lane starts a frame, a lane's frame time from then).
    void release(std::optional<time_point> shownAt, time_point::duration bridge = {});
    // Until no job is queued or being made (or the threads have stopped).
    void waitIdle();
    // Joins the threads once their frames are made; queued jobs stay unrun.
    void shutdown();

    // The warm-up's seconds per frame on the full session and on a lane, taken while nothing has
    // been measured yet. The warm-up runs the model alone: the rest of a frame (its features,
    // decoding, blending) is added as measured on any frame made.
    void seed(double fullSeconds, double laneSeconds);
    // Seconds a frame takes on the player's clock: the median of the last frames made, never below
    // the warm-up's figure and the rest of a frame until a few are made (on the full session, no
    // more than half as long again as they take: a warm-up taken at a busy moment is no floor); 0
    // when neither is known.
    double fullSeconds() const;
    double laneSeconds() const;
    // What a lane's frames take on average, slow ones and all, for how many the lanes make a
    // second: the mean of the last frames made, never below the warm-up's figure and the rest of a
    // frame until a few are made; 0 when neither is known.
    double laneMeanSeconds() const;
    // Whether the full session has made a frame here: until then fullSeconds() is the warm-up's
    // figure, taken alone on a quiet machine.
    bool fullMeasured() const;
    // Seconds a lane's frame takes at a busy moment, for how far ahead of their ticks the lanes
    // must have frames to make: the slowest but one of the last frames made on a lane; before
    // any, the warm-up's figure stretched as much as the run's first frame on the full session
    // took longer than its own warm-up (another process has the cores now).
    double lanePlanningSeconds() const;
    // Seconds a lane's frame takes when it starts beside the full session at a run's start, for how
    // long the run's first frame must be held for it: lanePlanningSeconds() once a lane has made a
    // frame; before, at least the warm-up's figure `firstRunBesideStretch` times. The player's
    // other work wakes with a run and takes turns on the lanes' cores: on a busy machine the first
    // frames beside the full session took up to 1.6 times the warm-up's figure.
    double besidePlanningSeconds() const;
    static constexpr double firstRunBesideStretch = 1.6;
    // How long before its tick a frame that takes `seconds` must start: a tenth more and 2 ms.
    static double budgetSeconds(double seconds) { return seconds * 1.1 + 0.002; }
    // Jobs not started because their tick could no longer be met.
    int64_t skipped() const { return m_skipped.load(); }

private:
    enum class Route { none, full, lane };
    struct Estimate {
        std::deque<double> recent; // seconds of the last frames made, the latest last
        double seed = 0;
        double measured() const;
        double mean() const; // of the recent frames
        double tail() const; // the slowest but one of the recent frames
        void add(double seconds);
    };

    void run(size_t thread);
    void startThreadsLocked(size_t count);
    // Takes every step but the model on what `thread` makes frames with (see prepare).
    void warm(size_t thread, const LipSyncMaterial& material, bool fullSession);
    // The lock held: drops the jobs nothing can make in time and says whether and how this thread
    // makes the first of the others now (it is then first in the queue).
    Route chooseLocked(size_t thread);
    LipSyncResult make(LipSyncJob& job, Route route, size_t thread);
    // A frame another lane is making that this idle lane thread makes too: one whose lane has taken
    // its usual time for a frame and not finished, while a lane can still make it by its tick (a
    // lane that another process keeps from its core would make it late). None: when one may be due,
    // into `lookAgain`.
    std::optional<LipSyncJob> hedgeLocked(size_t thread, std::optional<time_point>& lookAgain);
    // Claims a CPU of its own for each thread that makes the frame (see CpuClaims): on a lane the
    // lane's thread, on the full session its threads. Returns the owners to release after it.
    std::vector<uint64_t> claimCpus(const LipSyncJob& job, Route route, size_t thread);
    double lanePlanningLocked() const;
    // The warm-up's figure and the rest of a frame; 0 when the warm-up's is unknown.
    double seededLocked(const Estimate& estimate) const;
    // Seconds a frame takes: measured, else seededLocked().
    double figureLocked(const Estimate& estimate) const;
    // What the player plans with: figureLocked(), never below seededLocked() until `settledFrames`
    // frames are measured (on the full session, once one is, no more than `seedOverMeasured` times
    // what they take).
    double plannedLocked(const Estimate& estimate) const;
    static constexpr size_t settledFrames = 3;
    static constexpr double seedOverMeasured = 1.5;
    // How long before its deadline a lane must start a frame.
    time_point::duration laneBudgetLocked() const;

    std::shared_ptr<platform::TickClock> m_clock;
    std::function<void(LipSyncResult)> m_deliver;
    // Taken by the player's clock thread for each job and estimate (see ThreadPriority.h).
    mutable platform::InheritingMutex m_mutex;
    platform::WakeCondition m_wake; // work in, a frame made, a new generation, stopping
    platform::WakeCondition m_idle;
    std::vector<LipSyncJob> m_jobs;
    std::vector<std::shared_ptr<const LipSyncMaterial>> m_warm; // by thread: a material to warm up on
    uint64_t m_generation = 0;
    int m_busy = 0; // threads making a frame
    bool m_fullRunning = false;
    int m_besideAllowed = 0; // lanes that may run beside the frame on the full session
    int m_beside = 0; // lanes running beside it
    bool m_held = false; // a run's first frame on its way to the screen
    time_point m_heldDeadline {}; // the deadline it was planned for
    size_t m_heldQueued = 0; // the jobs queued when it was made (the first ones), planned from that deadline
    // Frames due before this may go to the full session (see chooseLocked): a lane's frame time after
    // a run's first frame was shown, or after the lanes started on a run whose first frame was not
    // held for (the end of time until then).
    time_point m_fullUntil = time_point::max();
    bool m_bridging = false; // m_fullUntil is a bridge's end, until a lane starts a frame
    bool m_stopping = false;
    Estimate m_full;
    Estimate m_lane;
    Estimate m_overhead; // seconds of a frame besides the model's, on any route
    // The frames the lanes are making, by thread; `hedged`: another lane makes it too.
    struct Running {
        LipSyncJob job;
        time_point started;
        bool hedged = false;
    };
    std::map<size_t, Running> m_running;
    std::set<std::pair<uint64_t, int64_t>> m_madeTwice; // generation and position: one of two delivered
    std::atomic<int64_t> m_skipped { 0 };
    // Frames started together (a run's first ones, beside the full session) would otherwise often
    // start two to a CPU while another is idle, each taking twice its time.
    platform::CpuClaims m_cpus;
    // Thread k makes lane k's frames and any frame of the full session.
    std::vector<std::thread> m_threads;
};

} // namespace kalvo
