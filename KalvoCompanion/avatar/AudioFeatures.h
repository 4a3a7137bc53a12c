#pragma once

#include "KalvoCompanion/avatar/AudioConstants.h"
#include "KalvoCompanion/avatar/DoubleArray2D.h"

#include <cstdint>
#include <span>
#include <vector>

// The lip-sync model's audio features: pre-emphasis, STFT magnitudes with a periodic Hann window,
// a Slaney mel filter bank, decibels and normalisation to [-4, 4]. Each function returns a new
// array and leaves its input alone.
namespace kalvo {

// A radix-2 real FFT of 2^log2n points.
struct FftSetup {
    int64_t log2n = 9;
    int64_t size() const { return int64_t(1) << log2n; }
};

// y[0] = 0, y[k] = x[k] - 0.97 x[k-1], y[n] = -0.97 x[n-1]: one sample longer than the input.
std::vector<float> applyPreemphasis(std::span<const float> samples);

// Zero-centred framing: n_fft rows x F columns, element (i, j) = padded[i + j hop].
DoubleArray2D frameSignal(std::span<const double> padded, int64_t frameLength, int64_t hop);

// Magnitudes of the DFT of one frame: n_fft / 2 + 1 values.
std::vector<double> fftMagnitudes(std::span<const double> frame, const FftSetup& setup);

// 257 rows (bins) x F columns, flat; the signal is padded by n_fft / 2 zeros on both sides.
std::vector<double> stftMagnitudes(std::span<const double> signal, int64_t nFFT, int64_t hopLength);

// `count` band edges in Hz, evenly spaced on Slaney's mel scale from 0 Hz to fMax.
std::vector<double> melFrequencies(int64_t count, double fMin, double fMax);
double hzToMel(double hz);
double melToHz(double mel);

// Slaney-normalised triangles: nMels rows x (nFFT / 2 + 1) columns.
std::vector<double> melFilterBank(int64_t sampleRate, int64_t nFFT, int64_t nMels);

// Pre-emphasised samples -> mel magnitudes, F rows x nMels columns.
std::vector<double> linearToMel(
    std::span<const float> samples, int64_t nFFT, int64_t hopLength, int64_t sampleRate, int64_t nMels);

// 20 log10(max(x, 1e-5)) - 20, element by element.
std::vector<double> amplitudeToDecibels(std::span<const double> magnitudes);

// Decibels -> clip(8 (v + 100) / 100 - 4, -4, 4).
std::vector<double> normalizeSpectrogram(std::span<const double> decibels);

// Pre-emphasised samples -> normalised spectrogram, F rows x nMels columns.
std::vector<float> melSpectrogram(
    std::span<const float> samples, int64_t nFFT, int64_t hopLength, int64_t sampleRate, int64_t nMels);

// The model's chunk for video frame `frameIndex` of a spectrogram (F x n_mels, frame-major):
// n_mels rows x mel_step_size columns, or empty when the spectrogram is too short.
std::vector<float> melChunk(
    std::span<const float> spectrogram, const AudioConstants& constants, int64_t frameIndex = 0);

} // namespace kalvo
