#pragma once

// The avatar player's clock-thread state and steps, shared by the player's sources.

#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/FrameDecoder.h"
#include "KalvoCompanion/avatar/LipSyncCadence.h"
#include "KalvoCompanion/avatar/LipSyncJob.h"
#include "KalvoCompanion/avatar/LipSyncLanes.h"
#include "platform/core/Logger.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace kalvo {

// A tick, for the schedule's figures, which are in seconds.
inline constexpr double tickSeconds = std::chrono::duration<double>(AvatarPlayer::period).count();

// `seconds` on the player's clock.
inline platform::TickClock::duration clockDuration(double seconds)
{
    return std::chrono::duration_cast<platform::TickClock::duration>(std::chrono::duration<double>(seconds));
}

struct AvatarPlayer::Impl {
    using time_point = platform::TickClock::time_point;
    static constexpr int prefetchFrames = 8;

    explicit Impl(Options opts);
    ~Impl();

    // Everything below runs on the clock thread.
    void present(const QImage& image)
    {
        if (options.present && !image.isNull())
            options.present(image);
    }
    void observe(PlayerPresentation::Kind kind, int index, int64_t position = -1, int64_t lips = -1)
    {
        if (options.observe)
            options.observe(PlayerPresentation { kind, index, position, lips });
    }
    int frameCount() const { return int(frameURLs.size()); }
    int cropFor(int index) const;
    bool canSpeak() const { return lipSync && !lipSync->crops.empty() && buffer.available(bufferPtr) >= windowSamples; }
    // Samples from a frame's position its lip-synced frame depends on: it can be made once they
    // are in, before the rest of its window (which decides only whether its tick speaks).
    int64_t samplesRead() const;

    // Queued jobs and results no longer match the frames, the position or the material.
    void invalidate();
    void showFirstFrame();

    // Ticks: what each one shows.
    void tick(int64_t skipped);
    void speakingStep(int index);
    void traceRunStart(const LipSyncResult& result);
    void idleStep(int index);
    void afterStep();

    // Lip-synced frames and idle frames asked for ahead of their ticks.
    void plan();
    // Frames a second the lanes (or, without lanes, the full session) make, at their mean frame
    // time; 0 while unknown.
    double capacity() const;
    // How long a run's start waits for its first frame (see AvatarPlayer::runStartWait).
    platform::TickClock::duration startWait() const;
    void prefetch();
    void onResult(LipSyncResult result);
    // When the result was a run's first frame: when it is shown (now or later), none when too late.
    std::optional<time_point> takeResult(LipSyncResult result);
    // When a run's first frame, made at `made`, is to be shown (see the source).
    time_point runStartShowTime(time_point made) const;
    // Seconds of speech in beyond a run's first window and what a delivery can take back.
    double runStartLead() const;
    // How long after a run's first frame was asked for it must wait for the lanes beside the full
    // session to make the next one by its tick (a tick after the first); 0 without such lanes.
    double besideHoldSeconds() const;
    // Where no lane has a core beside the full session and the full session makes a frame within a
    // tick: for how long after a run's first frame shows it is planned to go on making the frames no
    // lane can make in time (each it makes leaves the next more time), until a lane can start one in
    // time; it goes on until a lane can, up to `maximumBridgeSeconds` (see onResult). None where it
    // cannot keep ahead of the ticks, or would take over a second.
    std::optional<double> bridgeSeconds() const;
    static constexpr double maximumBridgeSeconds = 1.0;
    // How long after its speech arrives the next run's first lip-synced frame is expected to show
    // (made, and held as runStartShowTime would), into `lipsAfterSpeechSeconds`.
    void updateVoiceDelay();
    // While a run's first frame is on its way: when it shows if it is made in its usual time, once
    // the full session has made a frame here (see RunStartTimes).
    void updateExpectedShow();

    // Speech in and the played duration.
    void appendSamples(std::span<const float> samples, int64_t zeros, time_point received);
    void afterAudio(int64_t dropped);
    void synchronize(double seconds);

    Options options;
    std::shared_ptr<platform::TickClock> clock;
    platform::Logger logger { "AvatarPlayerView" };
    std::unique_ptr<FrameDecoder> decoder;
    std::unique_ptr<LipSyncLanes> lanes;
    std::unique_ptr<FrameClock> frameClock;

    struct Counters {
        std::atomic<int64_t> ticks { 0 }, speakingFrames { 0 }, heldFrames { 0 }, lateFrames { 0 }, idleMisses { 0 },
            discardedResults { 0 }, droppedSamples { 0 }, synchronizations { 0 }, lipsBehindTicks { 0 },
            lipsAheadTicks { 0 };
        std::atomic<double> plannedRate { LipSyncCadence::ticksPerSecond };
    } stats;

    // Clock thread state.
    QStringList frameURLs;
    QString framesFolder;
    int currentFrameIndex = 0;
    int cacheDirection = 1;
    std::shared_ptr<const LipSyncMaterial> lipSync;
    SpeechBuffer buffer;
    int64_t bufferPtr = 0;
    double speakingDuration = 0;
    bool paused = true;
    uint64_t generation = 0;
    std::set<int64_t> planned;
    std::map<int64_t, LipSyncResult> ready;
    // Which ticks of the run get a frame of their own and which frame each tick shows.
    LipSyncCadence cadence;
    // Ticks with a frame of their own but no crop: they show nothing (not late).
    std::set<int64_t> cropless;
    // The position of the lip-synced frame on screen during a run.
    std::optional<int64_t> shownCenter;
    // Ticks from a run's first frame to the first tick showing the next one (see LipSyncCadence).
    int nextFrameTicks = 1;
    // Ticks before its own tick the run's next frame shows (0 or 1 as long as it has lanes enough).
    int nextFrameEarly = 0;
    bool wasSpeaking = false;
    bool runStartPending = false;
    time_point pendingSince {};
    // A run's first frame made and waiting in `ready` for the tick the clock was moved to.
    bool runStartHeld = false;
    int64_t largestAppend = 0; // samples, since the answer began
    bool runTraced = false;
    time_point windowReceived {};
    time_point windowReady {};
    bool dropWarned = false;
    // The lead the last run start of any player had: the service's pace, not a player's. Before
    // any, none is assumed (the voice then rather waits too long than the lips trail).
    static inline std::atomic<double> lastRunStartLead { 0 };
    // Read on any thread.
    std::atomic<double> lipsAfterSpeechSeconds { 0 };
    // The longest a run's voice may be held for its lips now (see startWait).
    std::atomic<int64_t> voiceCapMs { AvatarPlayer::maximumVoiceDelay.count() };
    // When the last run's first frame was asked for, and when it shows (or the run stopped
    // waiting for it): what a voice held for its lips waits for. Until it is made, once the full
    // session has made a frame before, about when that is. Written on the clock thread.
    struct RunStartTimes {
        std::optional<time_point> began;
        std::optional<time_point> shows;
        std::optional<time_point> expected;
    };
    RunStartTimes runStartTimes() const
    {
        std::lock_guard lock(runStartMutex);
        return runStart;
    }
    void setRunStartShows(time_point at)
    {
        std::lock_guard lock(runStartMutex);
        if (runStart.began && !runStart.shows)
            runStart.shows = at;
    }
    mutable platform::InheritingMutex runStartMutex;
    RunStartTimes runStart;
};

} // namespace kalvo
