#pragma once

#include "KalvoCompanion/avatar/AudioConstants.h"
#include "platform/core/Error.h"

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

namespace kalvo {

// The mel chunk of one video frame from its 16 kHz audio window, as the free functions of
// AudioFeatures.h compute it, with the filter bank and window built once per parameter set and
// only the spectrogram frames that reach the chunk computed. One thread at a time.
class AudioFeatureExtractor {
public:
    explicit AudioFeatureExtractor(const AudioConstants& constants);

    const AudioConstants& constants() const { return m_constants; }
    // Samples a window needs for the chunk of video frame `frameIndex`.
    int64_t minimumSamples(int64_t frameIndex = 0) const;

    // n_mels rows x mel_step_size columns, band-major.
    platform::Result<std::vector<float>> melChunk(std::span<const float> window, int64_t frameIndex = 0);
    // The same into `chunk` (n_mels x mel_step_size values), without allocating once warm.
    platform::Result<void> melChunk(std::span<const float> window, std::span<float> chunk, int64_t frameIndex = 0);

private:
    AudioConstants m_constants;
    int64_t m_bins;
    std::vector<double> m_window;
    std::vector<double> m_bank;
    // Per band, the bins with a non-zero weight: [first, last).
    std::vector<std::pair<int64_t, int64_t>> m_bandRanges;
    std::vector<float> m_emphasised;
    cv::Mat m_frames;
    cv::Mat m_spectrum;
    std::vector<double> m_magnitudes;
};

} // namespace kalvo
