/*
 * Turns one window of audio into the block of normalised mel values for one video frame. The
 * constructor prepares what depends on the parameters alone: the Hann window, the mel bank and the
 * range of non-zero bins per band. melChunk checks the sizes, then runs pre-emphasis, windowed
 * framing, DFT, band sums, decibels and normalisation in that order, keeping intermediate results
 * in member buffers that the next call overwrites. The arithmetic repeats that of
 * AudioFeatures.cpp, so a change to it belongs in both places.
 */
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"

#include "KalvoCompanion/avatar/AudioFeatures.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kalvo {

AudioFeatureExtractor::AudioFeatureExtractor(const AudioConstants& constants)
    : m_constants(constants)
    , m_bins(constants.n_fft / 2 + 1)
    , m_window(size_t(constants.n_fft))
    , m_bank(melFilterBank(constants.sample_rate, constants.n_fft, constants.n_mels))
{
    for (int64_t i = 0; i < constants.n_fft; ++i)
        m_window[size_t(i)] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(i) / double(constants.n_fft)));
    // Trims the zeros off both ends of a band so that melChunk sums just the rest. With 16 kHz,
    // 512 points and 80 bands, band 0 reaches from 0 to about 74.5 Hz; at 31.25 Hz per bin its
    // range is [1, 3). A row of zeros gives the empty range [m_bins, m_bins).
    for (int64_t m = 0; m < constants.n_mels; ++m) {
        const double* row = m_bank.data() + m * m_bins;
        int64_t first = 0;
        while (first < m_bins && row[first] == 0.0)
            ++first;
        int64_t last = m_bins;
        while (last > first && row[last - 1] == 0.0)
            --last;
        m_bandRanges.emplace_back(first, last);
    }
}

int64_t AudioFeatureExtractor::minimumSamples(int64_t frameIndex) const
{
    // Truncated exactly as in melChunk, so both agree on the first spectrogram frame. Original
    // model, video frame 1: 3.2 becomes 3, and (3 + 16 - 1) * 200 - 1 = 3599 samples give 1 + 3600
    // / 200 = 19 frames, just the 3 + 16 needed.
    const int64_t start = int64_t(float(frameIndex) * m_constants.melIndexMultiplier());
    // F = 1 + (n + 1) / hop frames must reach start + mel_step_size.
    return std::max<int64_t>(2, (start + m_constants.mel_step_size - 1) * m_constants.hop_length - 1);
}

platform::Result<std::vector<float>> AudioFeatureExtractor::melChunk(std::span<const float> window, int64_t frameIndex)
{
    std::vector<float> chunk(size_t(m_constants.n_mels * m_constants.mel_step_size));
    auto result = melChunk(window, chunk, frameIndex);
    if (!result)
        return result.error();
    return chunk;
}

platform::Result<void> AudioFeatureExtractor::melChunk(
    std::span<const float> window, std::span<float> chunk, int64_t frameIndex)
{
    const int64_t nMels = m_constants.n_mels;
    const int64_t steps = m_constants.mel_step_size;
    const int64_t nFFT = m_constants.n_fft;
    const int64_t hop = m_constants.hop_length;
    // Must come before the pre-emphasis: the minimum is at least 2 samples, which the read of
    // window[n - 1] relies on.
    if (frameIndex < 0 || int64_t(window.size()) < minimumSamples(frameIndex)) {
        return platform::Error { "kalvo.AudioFeatureExtractor", 1,
            QString("audio window of %1 samples is too short for the chunk of frame %2: it needs %3")
                .arg(window.size())
                .arg(frameIndex)
                .arg(minimumSamples(std::max<int64_t>(frameIndex, 0))) };
    }
    if (int64_t(chunk.size()) != nMels * steps) {
        return platform::Error { "kalvo.AudioFeatureExtractor", 2,
            QString("chunk holds %1 values, expected %2").arg(chunk.size()).arg(nMels * steps) };
    }
    const int64_t start = int64_t(float(frameIndex) * m_constants.melIndexMultiplier());

    // Pre-emphasis in float, as the model was trained; then the needed frames of the zero-centred
    // STFT. Frame j covers emphasised samples j*hop - n_fft/2 .. j*hop + n_fft/2 - 1.
    const float tap = -0.97f;
    const size_t n = window.size();
    m_emphasised.resize(n + 1);
    m_emphasised[0] = 0.0f;
    for (size_t k = 1; k < n; ++k)
        m_emphasised[k] = window[k] + tap * window[k - 1];
    m_emphasised[n] = tap * window[n - 1];

    // Rows count from spectrogram frame 0, so row start + s holds column s of the chunk.
    const int64_t frames = start + steps;
    m_frames.create(int(frames), int(nFFT), CV_64F);
    const int64_t length = int64_t(m_emphasised.size());
    for (int64_t j = 0; j < frames; ++j) {
        double* row = m_frames.ptr<double>(int(j));
        for (int64_t i = 0; i < nFFT; ++i) {
            // Positions outside the signal read as zero, which replaces the padding stftMagnitudes
            // adds. In row 0 of a 512-point transform, i = 0 gives s = -256, so the first half of
            // the row is zeros.
            const int64_t s = j * hop + i - nFFT / 2;
            const double sample = (s >= 0 && s < length) ? double(m_emphasised[size_t(s)]) : 0.0;
            row[i] = sample * m_window[size_t(i)];
        }
    }
    cv::dft(m_frames, m_spectrum, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);

    const double floor = std::exp(-5.0 * std::log(10.0));
    m_magnitudes.resize(size_t(m_bins));
    for (int64_t s = 0; s < steps; ++s) {
        const auto* bins = m_spectrum.ptr<cv::Vec2d>(int(start + s));
        for (int64_t k = 0; k < m_bins; ++k)
            m_magnitudes[size_t(k)] = std::hypot(bins[k][0], bins[k][1]);
        for (int64_t m = 0; m < nMels; ++m) {
            const double* weights = m_bank.data() + m * m_bins;
            double sum = 0.0;
            for (int64_t k = m_bandRanges[size_t(m)].first; k < m_bandRanges[size_t(m)].second; ++k)
                sum += weights[k] * m_magnitudes[size_t(k)];
            // A sum of 0 is raised to 1e-5, giving -120 dB, then -5.6, clipped to -4. A sum of 1
            // gives -20 dB and 2.4; from 10 upwards the result stays at 4.
            const double decibels = 20.0 * std::log10(std::max(sum, floor)) - 20.0;
            const double normalised = std::clamp((decibels + 100.0) / 100.0 * 8.0 + -4.0, -4.0, 4.0);
            chunk[size_t(m * steps + s)] = float(normalised);
        }
    }
    return {};
}

} // namespace kalvo
