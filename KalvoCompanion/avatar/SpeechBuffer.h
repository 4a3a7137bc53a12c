#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kalvo {

// The 16 kHz samples of the current answer, addressed by absolute sample position (0 = the
// answer's first sample). Bounded: samples more than `behindLimit` before the read position are
// released (a backward resync clamps to the oldest one kept), and samples beyond `aheadLimit`
// after it are dropped on arrival, so a call that feeds the player for hours stays at a few MB.
// One thread.
class SpeechBuffer {
public:
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t defaultBehindLimit = 2 * sampleRate;
    static constexpr int64_t defaultAheadLimit = 180 * sampleRate;

    explicit SpeechBuffer(int64_t behindLimit = defaultBehindLimit, int64_t aheadLimit = defaultAheadLimit);

    // Appends what fits within the ahead limit of `readPosition`; returns how many samples were
    // dropped.
    int64_t append(std::span<const float> samples, int64_t readPosition);
    int64_t appendZeros(int64_t count, int64_t readPosition);
    // Forgets every sample; positions restart at 0.
    void clear();
    // Releases samples further than the behind limit before `readPosition`.
    void trim(int64_t readPosition);

    // First kept and one-past-last absolute positions.
    int64_t begin() const { return m_base; }
    int64_t end() const { return m_base + int64_t(m_samples.size() - m_start); }
    // Samples at or after `position` (0 when it lies past the end).
    int64_t available(int64_t position) const;
    // `position` moved into the kept range's lower bound (later positions are kept as they are).
    int64_t clampBackward(int64_t position) const { return position < m_base ? m_base : position; }
    // Copies `out.size()` samples from `position`; false when they are not all kept.
    bool copy(int64_t position, std::span<float> out) const;

    int64_t behindLimit() const { return m_behindLimit; }
    int64_t aheadLimit() const { return m_aheadLimit; }
    // Bytes held by the storage, for the memory bound.
    size_t capacityBytes() const { return m_samples.capacity() * sizeof(float); }

private:
    void makeRoom(size_t extra);

    int64_t m_behindLimit;
    int64_t m_aheadLimit;
    std::vector<float> m_samples;
    size_t m_start = 0; // index in m_samples of absolute position m_base
    int64_t m_base = 0;
};

} // namespace kalvo
