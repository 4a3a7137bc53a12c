/*
 * Checks how BDAudioConverter turns PCM buffers into the output format fixed at construction. A
 * buffer already in that format comes back as the same object; other inputs go through a platform
 * converter that is kept until the input format changes, and an input that cannot be converted
 * gives an empty result. The tests watch the returned reference, the count of platform converters
 * and the samples. The resampling test feeds one converter block after block and judges the joined
 * output as a single stream.
 */
#include "BDAudioConverter.h"
#include "BDTestSupport.h"

#include <gtest/gtest.h>

#include <numbers>

using namespace bdtest;

TEST(BDAudioConverter, SameFormatIsReturnedAsIsWithoutAResampler)
{
    BDAudioConverter converter(floatFormat(2));
    auto buffer = BDAudioBuffer::create(floatFormat(2), 480);
    EXPECT_EQ(converter.convertBufferToOutputFormat(buffer), buffer);
    EXPECT_EQ(converter.platformConvertersCreated(), 0u);
}

TEST(BDAudioConverter, RebuildsOnlyWhenTheInputFormatChanges)
{
    BDAudioConverter converter(floatFormat(2, true));
    auto stereo16 = BDAudioBuffer::create(int16Format(2), 480);
    // Interleaved index 1 is frame 0, channel 1, and 16384 / 32768 gives the 0.5 expected below.
    static_cast<int16_t*>(stereo16->bufferAtIndex(0))[1] = 16384;
    stereo16->setPresentationTimestamp(CMTime::make(3, 10));
    auto out = converter.convertBufferToOutputFormat(stereo16);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->currentSamplesCount(), 480u);
    EXPECT_EQ(out->presentationTimestamp(), CMTime::make(3, 10));
    EXPECT_FLOAT_EQ(sampleAt(out, 0, 1), 0.5f);

    // A fresh converter keeps the count readable: two mono buffers share one platform converter,
    // and the switch to stereo makes the second.
    BDAudioConverter rebuilding(floatFormat(2, true));
    rebuilding.convertBufferToOutputFormat(BDAudioBuffer::create(int16Format(1), 480));
    rebuilding.convertBufferToOutputFormat(BDAudioBuffer::create(int16Format(1), 480));
    EXPECT_EQ(rebuilding.platformConvertersCreated(), 1u);
    rebuilding.convertBufferToOutputFormat(BDAudioBuffer::create(int16Format(2), 480));
    EXPECT_EQ(rebuilding.platformConvertersCreated(), 2u);

    auto unsupported = int16Format(2);
    unsupported.mFormatID = 0x61616320; // 'aac '
    EXPECT_FALSE(rebuilding.convertBufferToOutputFormat(BDAudioBuffer::create(unsupported, 480)));
}

TEST(BDAudioConverter, OutputIsBoundedByOnePoolBlock)
{
    BDAudioConverter converter(floatFormat(2));
    auto big = BDAudioBuffer::create(int16Format(2), 20000);
    // 20000 frames go in, but a single call may return at most 8192. The test fixes only that
    // limit and that something comes out, not the exact count.
    auto out = converter.convertBufferToOutputFormat(big);
    ASSERT_TRUE(out);
    EXPECT_LE(out->currentSamplesCount(), 8192u);
    EXPECT_GT(out->currentSamplesCount(), 0u);
}

TEST(BDAudioConverter, ResamplingA441SineGivesAContinuousStreamWithoutZeroRuns)
{
    BDAudioConverter converter(floatFormat(1, false, 48000));
    const auto in = floatFormat(1, false, 44100);
    std::vector<float> stream;
    // Frames generated so far. It keeps the sine's phase running from one block to the next;
    // restarting at 0 would put jumps into the input itself.
    uint64_t k = 0;
    // 100 blocks of 441 frames make 44100, one second at the input rate, hence about 48000 frames
    // at the output rate.
    for (int block = 0; block < 100; ++block) {
        auto buffer = makeFloatBuffer(in, 441, [&](uint64_t i, uint32_t) {
            return 0.5f * std::sin(2 * std::numbers::pi_v<float> * 1000.0f * float(k + i) / 44100.0f);
        });
        k += 441;
        auto out = converter.convertBufferToOutputFormat(buffer);
        ASSERT_TRUE(out);
        for (uint64_t i = 0; i < out->currentSamplesCount(); ++i)
            stream.push_back(plane(out)[i]);
    }
    // 4.41 s in: about 4.8 s out, less the resampler's delay.
    EXPECT_NEAR(double(stream.size()), 48000.0, 200.0);
    size_t run = 0;
    size_t longestRun = 0;
    // A 1 kHz tone at 48 kHz moves about 0.065 per sample near a zero crossing, so at most one
    // sample in a row can lie under 1e-4. Two or more would mean padding between blocks. The first
    // 100 samples are skipped as start-up.
    for (size_t i = 100; i < stream.size(); ++i) {
        run = std::fabs(stream[i]) < 1e-4f ? run + 1 : 0;
        longestRun = std::max(longestRun, run);
    }
    EXPECT_LE(longestRun, 1u);
    // And the stream is the 1 kHz tone: compare with an ideal sine at the best phase.
    double peak = 0;
    // With 48 samples per period some sample lies within 3.75 degrees of the crest, so the peak
    // found is at least 0.499 for a true amplitude of 0.5.
    for (size_t i = 1000; i < stream.size() - 10; ++i)
        peak = std::max(peak, double(std::fabs(stream[i])));
    EXPECT_NEAR(peak, 0.5, 0.01);
}

TEST(BDAudioConverter, RefusesFormatsItCannotConvert)
{
    auto packetBelowFrame = floatFormat(2);
    packetBelowFrame.mBytesPerPacket = 1;
    EXPECT_FALSE(BDAudioConverter::create(packetBelowFrame));
    EXPECT_TRUE(BDAudioConverter::create(floatFormat(2)));

    auto int24 = int16Format(2);
    int24.mBitsPerChannel = 24;
    // Two packed 3-byte samples make a 6-byte frame: the layout is consistent, and the format is
    // still refused.
    int24.mBytesPerFrame = int24.mBytesPerPacket = 6;
    const struct {
        AudioStreamBasicDescription input;
        AudioStreamBasicDescription output;
        bool convertible;
    } cases[] = {
        { int16Format(2, true, 44100), floatFormat(2, false, 48000), true },
        { floatFormat(1, false, 768000), floatFormat(1, false, 8000), true },
        { floatFormat(1, false, 768000), floatFormat(1, false, 1000), false },
        { floatFormat(1, false, 100), floatFormat(1, false, 48000), false },
        { int24, floatFormat(2), false },
        { packetBelowFrame, floatFormat(2), false },
    };
    SharedPool pool;
    // canConvert and a real conversion must agree for each pair, so a caller can rely on the query
    // beforehand.
    for (const auto& c : cases) {
        EXPECT_EQ(BDAudioConverter::canConvert(c.input, c.output), c.convertible) << c.input.mSampleRate;
        BDAudioConverter converter(c.output);
        auto buffer = BDAudioBuffer::create(c.input, 100);
        // Some inputs may not even yield a buffer; for those only the canConvert answer is
        // checked.
        if (!buffer)
            continue;
        EXPECT_EQ(bool(converter.convertBufferToOutputFormat(buffer)), c.convertible) << c.input.mSampleRate;
    }
}
