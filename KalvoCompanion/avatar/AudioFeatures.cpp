/*
 * Computes a normalised mel spectrogram from samples and cuts the model's chunk out of it.
 * melSpectrogram drives the chain: linearToMel takes STFT magnitudes and weights them with the
 * filter bank, then come decibels and normalisation. Pre-emphasis is not part of that chain, so a
 * caller runs applyPreemphasis first. The flat arrays change layout on the way: STFT magnitudes
 * are stored bin by bin, the spectrogram frame by frame and the chunk band by band, so each index
 * formula must match the stage before it.
 */
#include "KalvoCompanion/avatar/AudioFeatures.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/core.hpp>

namespace kalvo {

// Convolves with the two taps 1 and -0.97 and keeps the tail, but sets the first output to 0
// instead of samples[0]. For {1, 1, 1} the result is {0, 0.03, 0.03, -0.97}. Empty input gives
// empty output, not a single zero.
std::vector<float> applyPreemphasis(std::span<const float> samples)
{
    const size_t n = samples.size();
    if (n == 0)
        return {};
    // The kernel's second tap is the float nearest -0.97, applied in float arithmetic.
    const float tap = -0.97f;
    std::vector<float> result(n + 1);
    result[0] = 0.0f;
    for (size_t k = 1; k < n; ++k)
        result[k] = samples[k] + tap * samples[k - 1];
    result[n] = tap * samples[n - 1];
    return result;
}

DoubleArray2D frameSignal(std::span<const double> padded, int64_t frameLength, int64_t hop)
{
    const int64_t length = int64_t(padded.size());
    // Counts whole frames; samples after the last one are dropped. 800 samples with length 512 and
    // hop 200 give 1 + 288 / 200 = 2 frames, leaving 88 unused. The length test comes first
    // because a negative difference would not reliably divide to a count of 0.
    const int64_t frames = length < frameLength ? 0 : 1 + (length - frameLength) / hop;
    DoubleArray2D matrix(frameLength, frames);
    for (int64_t i = 0; i < frameLength; ++i) {
        for (int64_t j = 0; j < frames; ++j)
            matrix.at(i, j) = padded[size_t(i + j * hop)];
    }
    return matrix;
}

std::vector<double> fftMagnitudes(std::span<const double> frame, const FftSetup& setup)
{
    const int64_t n = setup.size();
    cv::Mat input(1, int(n), CV_64F, 0.0);
    // A frame shorter than the transform keeps zeros at its end and a longer one is cut. No window
    // is applied here, unlike in stftMagnitudes.
    std::copy_n(frame.begin(), std::min<size_t>(frame.size(), size_t(n)), input.ptr<double>());
    cv::Mat spectrum;
    cv::dft(input, spectrum, cv::DFT_COMPLEX_OUTPUT);
    std::vector<double> magnitudes(size_t(n / 2 + 1));
    const auto* bins = spectrum.ptr<cv::Vec2d>();
    // For real input the bins above n / 2 mirror the lower ones, so they are left out.
    for (int64_t k = 0; k <= n / 2; ++k)
        magnitudes[size_t(k)] = std::hypot(bins[k][0], bins[k][1]);
    return magnitudes;
}

namespace {

std::vector<double> periodicHann(int64_t n)
{
    std::vector<double> window(static_cast<size_t>(n));
    // Divides by n, not n - 1, so the window has period n and does not return to 0 at its last
    // sample: n = 4 gives 0, 0.5, 1, 0.5.
    for (int64_t i = 0; i < n; ++i)
        window[size_t(i)] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(i) / double(n)));
    return window;
}

} // namespace

std::vector<double> stftMagnitudes(std::span<const double> signal, int64_t nFFT, int64_t hopLength)
{
    // Half a transform of zeros on each side centres frame j on sample j * hopLength. 3000 samples
    // with 512 and 200 become 3512, hence 1 + 3000 / 200 = 16 frames. An empty signal still yields
    // one silent frame.
    std::vector<double> padded(signal.size() + size_t(nFFT), 0.0);
    std::copy(signal.begin(), signal.end(), padded.begin() + nFFT / 2);
    DoubleArray2D frames = frameSignal(padded, nFFT, hopLength);
    const std::vector<double> window = periodicHann(nFFT);
    for (int64_t i = 0; i < frames.rows; ++i) {
        for (int64_t j = 0; j < frames.columns; ++j)
            frames.at(i, j) *= window[size_t(i)];
    }
    // Puts each frame in one contiguous row, as DFT_ROWS expects. From here on rows counts frames
    // and no longer samples.
    frames.transpose();

    // All frames in one call: one DFT per row.
    const int64_t frameCount = frames.rows;
    const int64_t bins = nFFT / 2 + 1;
    std::vector<double> result(size_t(bins * frameCount));
    if (frameCount == 0)
        return result;
    // Wraps the memory of frames without copying it, so frames must stay alive and unresized until
    // the DFT is done.
    cv::Mat input(int(frameCount), int(nFFT), CV_64F, frames.array.data());
    cv::Mat spectrum;
    cv::dft(input, spectrum, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    for (int64_t j = 0; j < frameCount; ++j) {
        const auto* row = spectrum.ptr<cv::Vec2d>(int(j));
        for (int64_t k = 0; k < bins; ++k)
            result[size_t(k * frameCount + j)] = std::hypot(row[k][0], row[k][1]);
    }
    return result;
}

namespace {

constexpr double fSp = 200.0 / 3.0;
constexpr double minLogHz = 1000.0;
// The linear and logarithmic parts of the scale meet here, at 1000 / (200 / 3) = 15 mel.
const double minLogMel = minLogHz / fSp;
const double logStep = std::log(6.4) / 27.0;

} // namespace

// Linear below 1000 Hz, logarithmic from there on: 500 Hz is 7.5 mel, and 6400 Hz is 15 + 27 = 42
// mel. melToHz inverts each part, so both must switch at the same point.
double hzToMel(double hz)
{
    if (hz >= minLogHz)
        return minLogMel + std::log(hz / minLogHz) / logStep;
    return hz / fSp;
}

double melToHz(double mel)
{
    if (mel >= minLogMel)
        return minLogHz * std::exp((mel - minLogMel) * logStep);
    return fSp * mel;
}

std::vector<double> melFrequencies(int64_t count, double fMin, double fMax)
{
    const double low = hzToMel(fMin);
    const double high = hzToMel(fMax);
    std::vector<double> result(size_t(std::max<int64_t>(count, 0)));
    for (int64_t i = 0; i < count; ++i) {
        // Both ends are included, hence count - 1 intervals; a count of 1 takes the low end and
        // avoids dividing by zero.
        const double mel = count > 1 ? low + double(i) * (high - low) / double(count - 1) : low;
        result[size_t(i)] = melToHz(mel);
    }
    return result;
}

std::vector<double> melFilterBank(int64_t sampleRate, int64_t nFFT, int64_t nMels)
{
    const int64_t bins = nFFT / 2 + 1;
    const double step = (double(sampleRate) / 2.0) / double(nFFT / 2);
    // Triangle i rises from edge i to i + 1 and falls to i + 2, so neighbours overlap and 80 bands
    // need 82 edges.
    const std::vector<double> edges = melFrequencies(nMels + 2, 0.0, double(sampleRate) / 2.0);
    std::vector<double> bank(size_t(nMels * bins), 0.0);
    for (int64_t i = 0; i < nMels; ++i) {
        const double lowerWidth = edges[size_t(i + 1)] - edges[size_t(i)];
        const double upperWidth = edges[size_t(i + 2)] - edges[size_t(i + 1)];
        // A triangle of this height has unit area over its width in Hz, so wide high bands do not
        // outweigh narrow low ones.
        const double norm = 2.0 / (edges[size_t(i + 2)] - edges[size_t(i)]);
        for (int64_t k = 0; k < bins; ++k) {
            const double f = double(k) * step;
            const double lower = (f - edges[size_t(i)]) / lowerWidth;
            const double upper = (edges[size_t(i + 2)] - f) / upperWidth;
            // The smaller of the two ramps is the triangle; outside its edges one ramp is negative
            // and the weight becomes 0.
            bank[size_t(i * bins + k)] = std::max(0.0, std::min(lower, upper)) * norm;
        }
    }
    return bank;
}

namespace {

// bank (nMels x bins) times magnitudes (bins x F), returned transposed: F x nMels.
std::vector<double> applyBank(
    std::span<const double> bank, std::span<const double> magnitudes, int64_t nMels, int64_t bins, int64_t frames)
{
    std::vector<double> mel(size_t(frames * nMels), 0.0);
    for (int64_t m = 0; m < nMels; ++m) {
        const double* weights = bank.data() + m * bins;
        for (int64_t j = 0; j < frames; ++j) {
            double sum = 0.0;
            // Bin k of frame j lies at k * frames + j, so this walks down a column of the STFT
            // result while the weights are contiguous.
            for (int64_t k = 0; k < bins; ++k)
                sum += weights[k] * std::abs(magnitudes[size_t(k * frames + j)]);
            mel[size_t(j * nMels + m)] = sum;
        }
    }
    return mel;
}

} // namespace

std::vector<double> linearToMel(
    std::span<const float> samples, int64_t nFFT, int64_t hopLength, int64_t sampleRate, int64_t nMels)
{
    std::vector<double> signal(samples.begin(), samples.end());
    const std::vector<double> magnitudes = stftMagnitudes(signal, nFFT, hopLength);
    const int64_t bins = nFFT / 2 + 1;
    // Exact, because stftMagnitudes returns bins values for each frame.
    const int64_t frames = int64_t(magnitudes.size()) / bins;
    const std::vector<double> bank = melFilterBank(sampleRate, nFFT, nMels);
    return applyBank(bank, magnitudes, nMels, bins, frames);
}

std::vector<double> amplitudeToDecibels(std::span<const double> magnitudes)
{
    // 10^(-100 / 20) as the platform computes it: exp(-5 ln 10), not the literal 1e-5.
    const double floor = std::exp(-5.0 * std::log(10.0));
    std::vector<double> result(magnitudes.size());
    // The floor keeps silence finite: a magnitude of 0 becomes -100 - 20 = -120 dB instead of
    // minus infinity, and 1 becomes -20 dB.
    for (size_t i = 0; i < magnitudes.size(); ++i)
        result[i] = 20.0 * std::log10(std::max(magnitudes[i], floor)) - 20.0;
    return result;
}

std::vector<double> normalizeSpectrogram(std::span<const double> decibels)
{
    std::vector<double> result(decibels.size());
    for (size_t i = 0; i < decibels.size(); ++i) {
        // Maps -100 dB to -4 and 0 dB to 4. -20 dB gives 0.8 * 8 - 4 = 2.4, while the -120 dB of
        // silence gives -5.6 and is clipped.
        const double value = (decibels[i] + 100.0) / 100.0 * 8.0 + -4.0;
        result[i] = std::clamp(value, -4.0, 4.0);
    }
    return result;
}

std::vector<float> melSpectrogram(
    std::span<const float> samples, int64_t nFFT, int64_t hopLength, int64_t sampleRate, int64_t nMels)
{
    // Stays in double up to the final conversion, so rounding to float happens once.
    const std::vector<double> normalised
        = normalizeSpectrogram(amplitudeToDecibels(linearToMel(samples, nFFT, hopLength, sampleRate, nMels)));
    return std::vector<float>(normalised.begin(), normalised.end());
}

std::vector<float> melChunk(std::span<const float> spectrogram, const AudioConstants& constants, int64_t frameIndex)
{
    const int64_t nMels = constants.n_mels;
    const int64_t steps = constants.mel_step_size;
    // Rounds towards zero: at 3.2 spectrogram frames per video frame, video frame 1 starts at 3
    // and frame 5 at 16. AudioFeatureExtractor uses the same expression, and the two must agree to
    // give the same chunk.
    const int64_t start = int64_t(float(frameIndex) * constants.melIndexMultiplier());
    const int64_t frames = int64_t(spectrogram.size()) / nMels;
    if (start < 0 || start + steps > frames)
        return {};
    std::vector<float> chunk(size_t(nMels * steps));
    // Transposes while copying, from frame-major input to one row per band.
    for (int64_t m = 0; m < nMels; ++m) {
        for (int64_t s = 0; s < steps; ++s)
            chunk[size_t(m * steps + s)] = spectrogram[size_t((start + s) * nMels + m)];
    }
    return chunk;
}

} // namespace kalvo
