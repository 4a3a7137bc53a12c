/*
 * Checks the path from 16 kHz samples to lip-sync mel chunks, first step by step and then as a
 * whole. Synthetic signals go through the free functions (pre-emphasis, filter bank, STFT, mel
 * spectrogram, chunk), whose results are held against hand-derived numbers. That chain then serves
 * as the reference for AudioFeatureExtractor, which takes the raw window and must give the same
 * chunk without the caller applying pre-emphasis. The remaining cases fix the limits of the output
 * values, the shortest usable window, where a later video frame starts, and how far into its
 * window a chunk reads.
 */
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"
#include "KalvoCompanion/avatar/AudioFeatures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace kalvo;

namespace {

// The phase is computed in double and only the finished sample is narrowed to float, so error does
// not build up along the signal and the STFT peaks can be checked to 1e-4.
std::vector<float> tone(size_t samples, double hz, double amplitude)
{
    std::vector<float> result(samples);
    for (size_t i = 0; i < samples; ++i)
        result[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / 16000.0));
    return result;
}

// Two tones plus noise, so that bands away from the tones carry energy too. The fixed seed makes a
// run repeatable, but std::normal_distribution may give other values with another standard
// library, so tests should compare results with each other and not with stored numbers.
std::vector<float> speechLike(size_t samples, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    auto result = tone(samples, 220.0, 0.3);
    auto second = tone(samples, 1375.0, 0.1);
    for (size_t i = 0; i < samples; ++i)
        result[i] += second[i] + noise(random);
    return result;
}

} // namespace

TEST(AudioFeatures, PreemphasisKeepsTheTrailingSampleAndZeroesTheFirst)
{
    // Output i is x[i] - 0.97 * x[i-1], with output 0 forced to zero. The filter's tail adds one
    // sample, -0.97 times the last input, so n samples become n + 1; the frame counts in the later
    // tests depend on that extra sample.
    auto three = applyPreemphasis(std::vector<float> { 1, 1, 1 });
    ASSERT_EQ(three.size(), 4u);
    const float expected[] = { 0.0f, 0.03f, 0.03f, -0.97f };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(three[i], expected[i], 1e-6) << i;

    auto two = applyPreemphasis(std::vector<float> { 2, 5 });
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0], 0.0f);
    EXPECT_NEAR(two[1], 5 - 0.97 * 2, 1e-6);
    EXPECT_NEAR(two[2], -0.97 * 5, 1e-6);
}

TEST(AudioFeatures, FilterBankHasSlaneyEdgesAndWeights)
{
    // 80 triangular bands need 82 edges: band m rises from edge m, peaks at edge m + 1 and falls
    // to zero at edge m + 2.
    auto edges = melFrequencies(82, 0.0, 8000.0);
    ASSERT_EQ(edges.size(), 82u);
    EXPECT_EQ(edges[0], 0.0);
    EXPECT_NEAR(edges[1], 37.2392, 1e-4);
    EXPECT_NEAR(edges[2], 74.4784, 1e-4);
    EXPECT_NEAR(edges[81], 8000.0, 1e-9);
    EXPECT_NEAR(hzToMel(8000.0), 45.245640471924965, 1e-12);

    auto bank = melFilterBank(16000, 512, 80);
    ASSERT_EQ(bank.size(), 80u * 257u);
    // Bins are 16000 / 512 = 31.25 Hz apart. Row 0 spans 0 to 74.4784 Hz, so only bins 1 (31.25)
    // and 2 (62.5) fall inside. Its area scaling is 2 / 74.4784 = 0.026853, and bin 1 gets 31.25 /
    // 37.2392 of that, 0.0225346.
    EXPECT_NEAR(bank[1], 0.0225346, 1e-7);
    EXPECT_NEAR(bank[2], 0.0086377, 1e-7);
    for (int k = 3; k < 257; ++k)
        EXPECT_EQ(bank[size_t(k)], 0.0) << "row 0 has two weights only, bin " << k;
    for (int m = 0; m < 80; ++m) {
        const double* row = bank.data() + m * 257;
        EXPECT_EQ(row[0], 0.0) << m;
        // Bin 256 is 8000 Hz, the last band's upper edge, where rounding may leave a tiny positive
        // weight instead of an exact zero.
        EXPECT_LT(row[256], 1e-16) << m;
        double peak = 0;
        int peakBin = 0;
        for (int k = 0; k < 257; ++k) {
            EXPECT_GE(row[k], 0.0);
            if (row[k] > peak) {
                peak = row[k];
                peakBin = k;
            }
            if (row[k] > 0) {
                EXPECT_GT(k * 31.25, edges[size_t(m)]);
                EXPECT_LT(k * 31.25, edges[size_t(m + 2)]);
            }
        }
        // A band's centre seldom falls on a bin, so the largest weight may sit up to one bin
        // spacing away from it.
        EXPECT_LE(std::abs(peakBin * 31.25 - edges[size_t(m + 1)]), 31.25) << "band " << m;
    }
}

TEST(AudioFeatures, StftOfAToneOnABinHasTheHannPeak)
{
    // 1000 Hz is bin 32; a periodic Hann window of 512 puts 128 A there and 64 A beside it.
    auto signal = tone(4801, 1000.0, 0.5);
    std::vector<double> wide(signal.begin(), signal.end());
    auto magnitudes = stftMagnitudes(wide, 512, 200);
    // Frames are centred on multiples of the hop: 4801 / 200 = 24, plus the one at sample 0, gives
    // 25. The result is laid out bin by bin, with the frames of one bin adjacent.
    const size_t frames = 25;
    ASSERT_EQ(magnitudes.size(), 257u * frames);
    // Frame 12 is centred on sample 2400, so its 512 samples stay clear of both ends and padding
    // cannot disturb the expected peak.
    const size_t middle = 12;
    EXPECT_NEAR(magnitudes[32 * frames + middle], 64.0, 1e-4);
    EXPECT_NEAR(magnitudes[31 * frames + middle], 32.0, 1e-4);
    EXPECT_NEAR(magnitudes[33 * frames + middle], 32.0, 1e-4);
    EXPECT_NEAR(magnitudes[100 * frames + middle], 0.0, 1e-4);
}

TEST(AudioFeatures, WindowsGiveTheFrameCountsAndChunksOfEachModel)
{
    struct Case {
        AudioConstants constants;
        size_t frames;
        size_t steps;
    };
    // 4800 samples are 4801 after pre-emphasis, hence 25 frames at a hop of 200. The chunk keeps
    // only the first 16 or 28 of the frames.
    const Case cases[] = { { AudioConstants::original(), 25, 16 }, { AudioConstants::hd(), 31, 28 } };
    auto window = speechLike(4800, 1);
    for (const auto& c : cases) {
        auto emphasised = applyPreemphasis(window);
        auto spectrogram = melSpectrogram(emphasised, 512, c.constants.hop_length, 16000, 80);
        ASSERT_EQ(spectrogram.size(), c.frames * 80);
        auto chunk = melChunk(spectrogram, c.constants);
        ASSERT_EQ(chunk.size(), 80 * c.steps);
        // Band-major: chunk(m, s) = spectrogram(s, m).
        EXPECT_EQ(chunk[5 * c.steps + 3], spectrogram[3 * 80 + 5]);
        // The far corner, last band and last step, catches a wrong stride that the first probe
        // could miss.
        EXPECT_EQ(chunk[79 * c.steps + c.steps - 1], spectrogram[(c.steps - 1) * 80 + 79]);

        AudioFeatureExtractor extractor(c.constants);
        auto fast = extractor.melChunk(window);
        ASSERT_TRUE(fast.ok()) << fast.error().message.toStdString();
        ASSERT_EQ(fast.value().size(), chunk.size());
        double worst = 0;
        for (size_t i = 0; i < chunk.size(); ++i)
            worst = std::max(worst, double(std::abs(fast.value()[i] - chunk[i])));
        EXPECT_LE(worst, 1e-6) << "the extractor must match the full chain";
        float low = *std::min_element(chunk.begin(), chunk.end());
        float high = *std::max_element(chunk.begin(), chunk.end());
        // Without some spread, two flat chunks would pass the comparison above while proving
        // nothing.
        EXPECT_GT(high - low, 1.0f) << "speech-like input spans a range";
    }
}

TEST(AudioFeatures, SilenceIsMinusFourAndLoudInputSaturates)
{
    for (const auto& constants : { AudioConstants::original(), AudioConstants::hd() }) {
        AudioFeatureExtractor extractor(constants);
        auto silent = extractor.melChunk(std::vector<float>(4800, 0.0f));
        ASSERT_TRUE(silent.ok());
        // ASSERT stops at the first wrong value instead of reporting every element of the chunk.
        for (float value : silent.value())
            ASSERT_EQ(value, -4.0f);

        auto loud = extractor.melChunk(tone(4800, 1000.0, 1000.0));
        ASSERT_TRUE(loud.ok());
        EXPECT_EQ(*std::max_element(loud.value().begin(), loud.value().end()), 4.0f);
    }
}

TEST(AudioFeatures, ExtractorRefusesWindowsTooShortForAChunk)
{
    struct Case {
        AudioConstants constants;
        size_t shortest;
    };
    // The shortest window is (steps - 1) * hop - 1 samples, since pre-emphasis supplies the last
    // one: 2999 becomes 3000, and 3000 / 200 + 1 = 16 frames. For HD, 4320 / 160 + 1 = 28.
    for (const auto& c : { Case { AudioConstants::original(), 2999 }, Case { AudioConstants::hd(), 4319 } }) {
        AudioFeatureExtractor extractor(c.constants);
        EXPECT_EQ(extractor.minimumSamples(), int64_t(c.shortest));
        EXPECT_TRUE(extractor.melChunk(speechLike(c.shortest, 2)).ok());
        auto refused = extractor.melChunk(speechLike(c.shortest - 1, 2));
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().message.contains("too short")) << refused.error().message.toStdString();
        EXPECT_FALSE(extractor.melChunk({}).ok());
    }
}

TEST(AudioFeatures, LaterVideoFramesStartAtTheTruncatedMelIndex)
{
    // Frame 1 of the original model starts at spectrogram frame 3 (3.2 truncated), of HD at 4.
    auto window = speechLike(9600, 3);
    // The window is 9600 samples because HD needs 4 + 28 = 32 spectrogram frames here, and 4800
    // samples give only 31.
    for (const auto& constants : { AudioConstants::original(), AudioConstants::hd() }) {
        auto spectrogram = melSpectrogram(applyPreemphasis(window), 512, constants.hop_length, 16000, 80);
        auto chunk = melChunk(spectrogram, constants, 1);
        const size_t start = constants.hop_length == 200 ? 3 : 4;
        ASSERT_FALSE(chunk.empty());
        EXPECT_EQ(chunk[0], spectrogram[start * 80]);
        AudioFeatureExtractor extractor(constants);
        auto fast = extractor.melChunk(window, 1);
        ASSERT_TRUE(fast.ok());
        EXPECT_NEAR(fast.value()[7 * size_t(constants.mel_step_size) + 2],
            chunk[7 * size_t(constants.mel_step_size) + 2], 1e-6);
    }
}

// A frame is made before the end of its window is known: the samples past those its chunk reads
// are zeros then. The chunk must be the one of the whole window, and the last sample read must
// still count (else the bound is loose and a frame would be made from too little).
TEST(AudioFeatures, AChunkReadsOnlyTheStartOfItsWindow)
{
    struct Case {
        AudioConstants constants;
        int64_t read;
    };
    // The last step is centred on (steps - 1) * hop and reaches half a window further: 15 * 200 +
    // 256 = 3256, and 27 * 160 + 256 = 4576. This is more than the minimum length, as a shorter
    // window is still accepted.
    for (const auto& c : { Case { AudioConstants::original(), 3256 }, Case { AudioConstants::hd(), 4576 } }) {
        SCOPED_TRACE(c.read);
        EXPECT_EQ(c.constants.samplesRead(), c.read);
        AudioFeatureExtractor extractor(c.constants);
        const auto window = speechLike(4800, 4);
        auto head = window;
        std::fill(head.begin() + c.read, head.end(), 0.0f);
        auto whole = extractor.melChunk(window);
        auto early = extractor.melChunk(head);
        ASSERT_TRUE(whole.ok() && early.ok());
        // Exact equality is intended: samples past the bound must not enter the computation at
        // all.
        EXPECT_EQ(early.value(), whole.value());
        // The free functions' full spectrogram agrees.
        auto spectrogram = melSpectrogram(applyPreemphasis(head), 512, c.constants.hop_length, 16000, 80);
        auto reference = melSpectrogram(applyPreemphasis(window), 512, c.constants.hop_length, 16000, 80);
        EXPECT_EQ(melChunk(spectrogram, c.constants, 0), melChunk(reference, c.constants, 0));
        // This sample meets the last Hann weight, about 0.00004, so the change has to be large to
        // show in the float output.
        head[size_t(c.read - 1)] += 0.5f;
        EXPECT_NE(extractor.melChunk(head).value(), whole.value());
    }
}
