#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace kalvo {

// Which ticks of a run get a lip-synced frame of their own, when the lanes cannot make one every
// tick, and which made frame each tick shows. A run's first tick gets one; from there the frames
// are spread evenly at the rate the lanes can make (a frame every second or third tick, say, or
// two in five). A tick between two made frames shows the nearer of them, the earlier where both
// are as near: between frames three ticks apart, the first of the two ticks shows the earlier
// frame 40 ms behind the voice, the second the later frame 40 ms ahead of it, so the lips stay
// within a tick of the voice at every tick as long as the lanes make a frame in three ticks or
// less. Positions are the ticks' sample positions, `step` apart.
class LipSyncCadence {
public:
    static constexpr double ticksPerSecond = 25;

    explicit LipSyncCadence(int64_t step = 640)
        : m_step(step)
    {
    }

    // The rate to plan for with the lanes making `capacity` frames a second: every tick where they
    // can make them all, else a little less than they can make, so a busy moment costs no frame,
    // but a frame in three ticks at least where they can make that.
    static double rateFor(double capacity);

    // Whether a run is going: started, not cleared since.
    bool running() const { return !m_centers.empty(); }
    // A run starts at `position`: its tick gets a frame, and the next one `firstGap` ticks later
    // at the soonest (2: the second tick keeps the first frame).
    void restart(int64_t position, int firstGap = 1);
    void clear();
    // Frames a second for the ticks not decided yet.
    void setRate(double framesPerSecond);
    double rate() const { return m_rate; }

    // Whether the tick at `position` gets a frame of its own; ticks up to it are decided as needed.
    bool isCenter(int64_t position);
    // How many ticks before its own a frame shows (the ticks after the previous frame it is nearer
    // to): its deadline is that many ticks earlier.
    int earlyTicks(int64_t center) const;
    // How many ticks after its own a frame still shows (the ticks before the next frame it is
    // nearer to); the ticks up to the next frame are decided as needed.
    int lateTicks(int64_t center);
    // The frame the tick at `position` shows: the nearer decided frame (see above); none before
    // the run's first.
    std::optional<int64_t> shownAt(int64_t position) const;
    // Frames before `position` are no longer needed.
    void forgetBefore(int64_t position);

private:
    int64_t m_step;
    std::set<int64_t> m_centers;
    int64_t m_decidedUpTo = 0;
    double m_credit = 0;
    double m_rate = ticksPerSecond;
};

} // namespace kalvo
