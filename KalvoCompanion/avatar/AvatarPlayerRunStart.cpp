// The avatar player's run starts: when a run's first lip-synced frame shows, how long its voice
// and the clock wait for it, and the bridge on two cores.
#include "KalvoCompanion/avatar/AvatarPlayerImpl.h"

#include <algorithm>
#include <cmath>

namespace kalvo {

// When a run's first frame, made at `made`, shows: at once, or later where the lanes could not
// make the frames after it by their ticks (too little speech in ahead, or the next frame started
// too late), at most the run-start wait after it was asked for. docs/avatar-timing.md has a
// worked example.
AvatarPlayer::Impl::time_point AvatarPlayer::Impl::runStartShowTime(time_point made) const
{
    const auto now = made;
    if (!lipSync || lipSync->lanes.empty())
        return now;
    const double laneSeconds = lanes->lanePlanningSeconds();
    if (laneSeconds <= 0)
        return now;
    const double lead = runStartLead();
    const double onLane = LipSyncLanes::budgetSeconds(laneSeconds);
    // The next frame's samples come as much later as its tick; a frame shown a tick ahead of its
    // own (at a lower rate, see LipSyncCadence) needs them that much sooner.
    auto at = pendingSince + clockDuration(onLane + tickSeconds * (1 + nextFrameEarly) - std::max(lead, 0.0));
    // Lanes beside the full session started on the next frames as this one was made (when their
    // speech was in): the next one shows `nextFrameTicks` after this one, by when a lane must have
    // made it.
    const double next = nextFrameTicks * tickSeconds;
    const int64_t nextFrame = bufferPtr + (nextFrameTicks + nextFrameEarly) * samplesPerFrame;
    if (!ready.contains(nextFrame))
        at = std::max(at, pendingSince + clockDuration(besideHoldSeconds()));
    if (lipSync->lanesBesideFull == 0 && !ready.contains(nextFrame)) {
        const double onFull = LipSyncLanes::budgetSeconds(lanes->fullSeconds());
        const double fullThenLane
            = bridgeSeconds() ? onFull - next : std::max(onFull - next, onFull + onLane - 2 * next);
        const double shortBy = std::min(onLane - next, fullThenLane);
        if (shortBy + tickSeconds / 5 > 0)
            at = std::max(at, now + clockDuration(shortBy + tickSeconds / 5));
    }
    return std::max(std::min(at, pendingSince + startWait()), now);
}

std::optional<double> AvatarPlayer::Impl::bridgeSeconds() const
{
    if (!lipSync || lipSync->lanes.empty() || lipSync->lanesBesideFull > 0 || lipSync->lanesMakeFirstFrames)
        return std::nullopt;
    // Each frame the full session makes leaves the next that much more time (the run's first frame
    // is held for the first one's spare, see runStartShowTime). The frames are a tick apart, or
    // further at a lower rate.
    const double apart = tickSeconds * LipSyncCadence::ticksPerSecond / cadence.rate();
    const double gain = apart - LipSyncLanes::budgetSeconds(lanes->fullSeconds());
    if (gain <= 0)
        return std::nullopt;
    // Until a lane can start a frame in time as the lanes judge it (their usual frame time).
    const double onLane = LipSyncLanes::budgetSeconds(lanes->laneSeconds());
    const double frames = std::ceil(std::max(onLane - apart, 0.0) / gain);
    if (frames * apart > maximumBridgeSeconds)
        return std::nullopt;
    return (frames + 0.5) * apart;
}

void AvatarPlayer::Impl::updateExpectedShow()
{
    if (!runStartPending)
        return;
    // A forecast from the warm-up's figure alone is short of a first frame made at a busy moment,
    // by when the frame may no longer show as soon as made but be held for the lanes: until the
    // full session has made a frame here, the voice waits for the frame itself. From then on, as
    // runStartShowTime shows a frame made in the full session's usual time.
    std::optional<time_point> expected;
    if (lanes->fullMeasured()) {
        const bool onLanes = lipSync && lipSync->lanesMakeFirstFrames && !lipSync->lanes.empty();
        const double seconds = LipSyncLanes::budgetSeconds(onLanes ? lanes->laneSeconds() : lanes->fullSeconds());
        expected = runStartShowTime(pendingSince + std::min(clockDuration(seconds), startWait()));
    }
    std::lock_guard lock(runStartMutex);
    if (runStart.began == pendingSince && !runStart.shows)
        runStart.expected = expected;
}

double AvatarPlayer::Impl::besideHoldSeconds() const
{
    if (!lipSync || lipSync->lanesBesideFull == 0)
        return 0;
    return std::max(LipSyncLanes::budgetSeconds(lanes->besidePlanningSeconds()) - nextFrameTicks * tickSeconds, 0.0);
}

double AvatarPlayer::Impl::runStartLead() const
{
    return double(buffer.available(bufferPtr) - samplesRead() - largestAppend) / double(SpeechBuffer::sampleRate);
}

// A run's first lip-synced frame shows once it is made, or later where the lanes need it held
// (runStartShowTime): a voice played as its speech arrives would be heard before the lips move
// whenever that takes longer than the voice's own way to the ear. The voice path starts the run's
// voice that much later instead (see voiceDelay). The figure: the frame made in its budget, held as
// runStartShowTime would hold it with the lead the last run start had (a service delivers an
// answer's speech in much the same steps each time).
void AvatarPlayer::Impl::updateVoiceDelay()
{
    double shown = 0;
    if (lipSync) {
        const bool onLanes = lipSync->lanesMakeFirstFrames && !lipSync->lanes.empty();
        shown = LipSyncLanes::budgetSeconds(onLanes ? lanes->laneSeconds() : lanes->fullSeconds());
        if (const double laneSeconds = lanes->lanePlanningSeconds(); !lipSync->lanes.empty() && laneSeconds > 0) {
            const double held = std::max(LipSyncLanes::budgetSeconds(laneSeconds) + tickSeconds * (1 + nextFrameEarly)
                    - std::max(lastRunStartLead.load(), 0.0),
                besideHoldSeconds());
            shown = std::max(shown, std::min(held, std::chrono::duration<double>(startWait()).count()));
        }
    }
    lipsAfterSpeechSeconds.store(shown, std::memory_order_relaxed);
    voiceCapMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(startWait()).count());
}

platform::TickClock::duration AvatarPlayer::Impl::startWait() const
{
    const auto usual = std::chrono::duration_cast<platform::TickClock::duration>(runStartWait);
    if (!lipSync)
        return usual;
    const bool onLanes = lipSync->lanesMakeFirstFrames && !lipSync->lanes.empty();
    double seconds = LipSyncLanes::budgetSeconds(onLanes ? lanes->laneSeconds() : lanes->fullSeconds());
    // Where the lanes take longer, as long as they need before the next frame's tick with a tick to
    // spare (see runStartShowTime): the voice held that much gives every later frame that much lead.
    if (!lipSync->lanes.empty() && lanes->lanePlanningSeconds() > 0)
        seconds = std::max(seconds, LipSyncLanes::budgetSeconds(lanes->lanePlanningSeconds()) + tickSeconds);
    // Rounded up: a frame expected in exactly that time is waited for.
    const auto frame = std::chrono::ceil<platform::TickClock::duration>(std::chrono::duration<double>(seconds));
    return std::clamp(frame, usual, std::chrono::duration_cast<platform::TickClock::duration>(longestRunStartWait));
}

} // namespace kalvo
