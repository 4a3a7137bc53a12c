#pragma once

#include "KalvoCompanion/avatar/FrameClock.h"
#include "KalvoCompanion/avatar/LipSyncMaterial.h"
#include "KalvoCompanion/avatar/SpeechBuffer.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

namespace kalvo {

// One tick's outcome, for traces and tests.
struct PlayerPresentation {
    enum class Kind {
        first, // frame 0 of newly installed frames
        idle, // an idle frame drawn
        idleMissing, // the idle frame was not decoded in time: the previous image stays
        speaking, // a lip-synced frame drawn
        held, // the lip-synced frame drawn on a tick before stays: the lanes make fewer frames
        late, // its lip-synced frame was not ready: the previous image stays
        nothing, // a speaking tick without crop or with a failed frame: nothing drawn
    };
    Kind kind;
    int frameIndex;
    int64_t samplePosition; // the window's start for speaking kinds, else -1
    int64_t lipsPosition = -1; // speaking and held: the window the lips on screen were made of
};

// How a run's first lip-synced frame came about, on the player's clock: from the hand-over of the
// samples that completed its window to the frame's hand-over to the view.
struct RunStartTrace {
    using time_point = platform::TickClock::time_point;
    time_point received; // appendAudio called
    time_point windowReady; // the samples in the buffer, the window complete
    time_point queued; // its job handed to the lanes
    time_point started; // taken by a lane thread
    time_point finished; // the frame composed
    time_point presented; // handed to the view
    double featuresMs = 0; // mel chunk and crop inputs
    double modelMs = 0;
    double composeMs = 0;
    int64_t samplePosition = 0;
};

// The talking avatar's clock and its helpers: a 40 ms clock thread that owns the frame list, the
// speech samples and the read position; lanes that make lip-synced frames ahead of the ticks
// that show them, several side by side (see LipSyncLanes); a decode thread that reads idle frames
// ahead of time. Frames are shown strictly in the order of their ticks, each on its own tick or
// not at all. The clock never waits for the helpers: a frame that is not ready is skipped and its
// samples are consumed all the same, so the mouth stays in step with what is heard.
class AvatarPlayer {
public:
    static constexpr int64_t samplesPerFrame = 640; // 16000 / 25
    static constexpr int64_t windowSamples = 4800; // 300 ms
    static constexpr int64_t silenceSamples = 4800;
    static constexpr int64_t driftLimitFrames = 2;
    static constexpr std::chrono::milliseconds period { 40 };
    // How long a run's start waits for its first lip-synced frame before ticking on, where the
    // full session makes a frame within that; where it takes longer, or the lanes take longer for a
    // frame and a tick to spare (every later frame needs that much of its speech in before its
    // tick), that long, up to `longestRunStartWait`. The voice is held as long.
    static constexpr std::chrono::milliseconds runStartWait { 100 };
    static constexpr std::chrono::milliseconds longestRunStartWait { 300 };
    // Lip-synced frames asked for ahead of the clock when their audio is in.
    static constexpr int minimumLookahead = 6;
    // The longest a run's voice is held for its lips where its first frame comes within the usual
    // wait; longer where the run's start waits longer (see runStartWait).
    static constexpr std::chrono::milliseconds maximumVoiceDelay { 100 };
    // The voice's wait while the lips' first frame is being made, asked again after it.
    static constexpr std::chrono::milliseconds voiceDelayStep { 5 };

    struct Options {
        std::shared_ptr<platform::TickClock> clock; // the steady clock when empty
        // Clock thread: an image to draw (BGRA).
        std::function<void(const QImage&)> present;
        // Clock thread: what each tick did.
        std::function<void(const PlayerPresentation&)> observe;
        // Clock thread: after each run's first lip-synced frame was presented.
        std::function<void(const RunStartTrace&)> runStarted;
        // Clock thread, after each played-duration value (the owner posts its idle-timer restart).
        std::function<void()> playbackActivity;
        // Any thread: the view's size in pixels, so idle frames are decoded no larger than needed.
        std::function<QSize()> targetSize;
        // Speech buffer bounds (samples).
        int64_t behindLimit = SpeechBuffer::defaultBehindLimit;
        int64_t aheadLimit = SpeechBuffer::defaultAheadLimit;
    };

    explicit AvatarPlayer(Options options);
    ~AvatarPlayer();
    AvatarPlayer(const AvatarPlayer&) = delete;
    AvatarPlayer& operator=(const AvatarPlayer&) = delete;

    // All of these may be called from any thread and take effect in order on the clock thread.
    // New frames: frame 0 is shown, the loop restarts at 1, queued lip-sync work and the old
    // frames' lip-sync material are dropped (their crops belong to the other frames).
    // Material of another cache folder than `folder` is dropped too.
    void setFrames(QStringList frameURLs, QString folder = {});
    // Paused: the clock stops, the last image stays. Resumed: first tick one period later.
    void setPaused(bool paused);
    // Empty: lip-sync is released; idle frames go on.
    void setLipSync(std::shared_ptr<const LipSyncMaterial> material);
    void appendAudio(std::span<const float> samples);
    void appendSilence();
    void stopSpeaking();
    void playedDurationChanged(double seconds);
    // How much longer the voice of an answer (or of speech after a pause), held `heldFor` since
    // its speech arrived, should wait so that its lips move as it is heard, for a voice heard
    // `voiceLatency` after it is played. Once the run's first lip-synced frame is made, that is
    // until the time it shows, less the latency; while it is being made, or its run is about to
    // start, a little longer (`voiceDelayStep`: the voice path asks again), or nothing where it
    // shows as soon as it is made and is expected within the latency; where the run did not
    // start in those moments, the time a run's first frame is expected to take to show after its
    // speech, less the latency. The whole hold is at most how long the run's start waits for its
    // first frame (`maximumVoiceDelay` where that comes in the usual time). The voice
    // path asks as a run's first audio comes (`heldFor` zero) and again each time the wait runs
    // out, and plays the run once the answer is zero. Any thread.
    std::chrono::milliseconds voiceDelay(
        std::chrono::milliseconds voiceLatency, std::chrono::milliseconds heldFor) const;

    // Counters, readable from any thread.
    struct Stats {
        int64_t ticks = 0;
        int64_t speakingFrames = 0; // lip-synced frames drawn
        int64_t heldFrames = 0; // ticks that kept the lip-synced frame drawn before (see LipSyncCadence)
        int64_t lateFrames = 0;
        int64_t idleMisses = 0;
        int64_t skippedJobs = 0; // not started: their tick could no longer be met
        int64_t discardedResults = 0; // finished after their tick
        int64_t droppedSamples = 0;
        int64_t skippedTicks = 0;
        int64_t synchronizations = 0;
        // The furthest the lips on screen were from the voice, in ticks, at a tick of a run after its
        // first frame showed: behind (a frame kept, or a late tick's that stays), ahead (a frame
        // shown ahead of its own tick).
        int64_t lipsBehindTicks = 0;
        int64_t lipsAheadTicks = 0;
        // Lip-synced frames a second planned for now (25: one every tick).
        double plannedRate = 25;
    };
    Stats stats() const;

    // The clock thread's state, read there.
    struct State {
        int currentFrameIndex = 0;
        int cacheDirection = 1;
        int frameCount = 0;
        int64_t bufferPtr = 0;
        int64_t bufferBegin = 0;
        int64_t bufferEnd = 0;
        size_t bufferBytes = 0;
        double speakingDuration = 0;
        bool paused = true;
        bool hasLipSync = false;
        uint64_t generation = 0;
    };
    State state() const;
    // Waits until posted work, queued inference and decoding have all run (tests, benchmarks).
    void settle() const;

    // The loop's next index and direction after showing `index` of `count` frames.
    static std::pair<int, int> stepIndex(int index, int direction, int count);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kalvo
