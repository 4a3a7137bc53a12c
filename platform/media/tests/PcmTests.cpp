/*
 * Tests audio buffers through building from bytes, typed sample access, conversion of rate and
 * sample type, block-wise resampling and muting. Conversions are judged on generated sine tones:
 * the frame count gives the length, zero crossings give the pitch and the peak gives the level, so
 * no recorded reference is needed. Streaming has an order to keep: make a resampler for one pair
 * of formats, feed it the blocks in sequence, then call it with no input to collect the tail.
 */
#include "platform/engine/AudioResampler.h"
#include "platform/media/PcmBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

using platform::PcmBuffer;
using platform::PcmFormat;
using platform::SampleFormat;

namespace {

const PcmFormat s16k16 { SampleFormat::int16, 16000, 1, true };
const PcmFormat s16k24 { SampleFormat::int16, 24000, 1, false };
const PcmFormat f32k24 { SampleFormat::float32, 24000, 1, false };
const PcmFormat f32k16 { SampleFormat::float32, 16000, 1, false };

// Makes a mono tone; only one value per frame is written. Samples of int16 are scaled by 32767, so
// an amplitude up to 1 fits the type, and 0.5 peaks at 16384.
PcmBuffer sine(const PcmFormat& format, double hz, double seconds, double amplitude = 0.5)
{
    const int frames = int(format.sampleRateHz * seconds);
    PcmBuffer buffer(format, frames);
    // The constructor's count is only room: a new buffer has no valid frames until its length is
    // set.
    buffer.setFrameLength(frames);
    for (int i = 0; i < frames; ++i) {
        const double value = amplitude * std::sin(2 * std::numbers::pi * hz * i / format.sampleRateHz);
        if (format.sampleFormat == SampleFormat::int16)
            buffer.int16Data()[i] = int16_t(std::lround(value * 32767));
        else
            buffer.floatData()[i] = float(value);
    }
    return buffer;
}

// Counts sign changes between neighbours, with zero taken as positive. A tone crosses twice a
// period, so 440 Hz over one second gives about 880. The samples are read as floats, so the buffer
// must be a float one.
int zeroCrossings(const PcmBuffer& buffer)
{
    int crossings = 0;
    for (int i = 1; i < buffer.frameLength(); ++i) {
        const float a = buffer.floatData()[i - 1], b = buffer.floatData()[i];
        if ((a < 0) != (b < 0))
            ++crossings;
    }
    return crossings;
}

} // namespace

TEST(PcmBuffer, MakeFromBytes)
{
    EXPECT_FALSE(PcmBuffer::make(QByteArray(), s16k16));
    EXPECT_FALSE(PcmBuffer::make(QByteArray(1, 'x'), s16k16)) << "less than one frame";
    // Little-endian pairs: 01 00 is 1, FF 7F is 32767, 00 80 is -32768, and the 'z' is left over.
    const QByteArray bytes("\x01\x00\xff\x7f\x00\x80z", 7);
    auto buffer = PcmBuffer::make(bytes, s16k16);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 3) << "a trailing odd byte is not a frame";
    EXPECT_EQ(buffer->int16Samples(), (std::vector<int16_t> { 1, 32767, -32768 }));
    EXPECT_EQ(buffer->bytes(), bytes.left(6));
    EXPECT_TRUE(PcmBuffer(f32k24, 4).int16Samples().empty());
}

TEST(PcmBuffer, ConvertedKeepsPitchLengthAndLevel)
{
    const auto input = sine(s16k16, 440, 1.0);
    EXPECT_EQ(input.converted(s16k16).bytes(), input.bytes()) << "same format: unchanged";

    const auto output = input.converted(f32k24);
    EXPECT_EQ(output.format(), f32k24);
    // One second in is one second out, 16000 frames becoming 24000. The tolerance of 48 frames is
    // 2 ms.
    EXPECT_NEAR(output.frameLength(), 24000, 48);
    EXPECT_NEAR(zeroCrossings(output), 880, 4);
    float peak = 0;
    for (int i = 0; i < output.frameLength(); ++i)
        peak = std::max(peak, std::abs(output.floatData()[i]));
    EXPECT_NEAR(peak, 0.5, 0.02);
}

TEST(PcmBuffer, BlocksStreamedThroughOneResamplerMatchOneShotConversion)
{
    const auto whole = sine(s16k24, 300, 1.0);
    const auto oneShot = whole.converted(f32k16);

    auto resampler = PcmBuffer::makeResampler(s16k24, f32k16);
    ASSERT_TRUE(resampler);
    PcmBuffer streamed(f32k16, 0);
    // A tenth of a second, 2400 frames, so ten blocks cover the tone. A frame here is two bytes,
    // hence the doubled offsets below.
    const int block = 24000 / 10;
    for (int start = 0; start < whole.frameLength(); start += block) {
        auto part = PcmBuffer::make(whole.bytes().mid(start * 2, block * 2), s16k24);
        ASSERT_TRUE(part);
        // The same resampler takes all the blocks, so what it remembers of one runs on into the
        // next. The comparison at the end would show a seam at a block edge.
        auto converted = PcmBuffer::resampled(*resampler, &*part, f32k16);
        ASSERT_TRUE(converted);
        streamed.append(*converted);
    }
    // With no input the resampler hands out the frames it still holds. They count towards the
    // length that must equal the one-shot result.
    auto tail = PcmBuffer::resampled(*resampler, nullptr, f32k16);
    ASSERT_TRUE(tail);
    streamed.append(*tail);
    ASSERT_EQ(streamed.frameLength(), oneShot.frameLength());
    for (int i = 0; i < streamed.frameLength(); ++i)
        ASSERT_NEAR(streamed.floatData()[i], oneShot.floatData()[i], 1e-4) << "frame " << i;

    // A resampler is tied to both its formats: first float input comes where int16 is due, then
    // the right input with an output rate of 24000 instead of 16000.
    const auto other = sine(f32k24, 300, 0.1);
    EXPECT_FALSE(PcmBuffer::resampled(*resampler, &other, f32k16)) << "wrong input format is refused";
    EXPECT_FALSE(PcmBuffer::resampled(*resampler, &whole, f32k24)) << "so is an output format not its own";
    EXPECT_FALSE(PcmBuffer::makeResampler(s16k24, PcmFormat { SampleFormat::float32, 0, 1, false }));
}

TEST(PcmBuffer, SamplesOfTheFirstChannelOnlyInTheirOwnType)
{
    const auto floats = sine(f32k24, 440, 0.01);
    EXPECT_EQ(floats.floatSamples().size(), 240u);
    EXPECT_EQ(floats.floatSamples()[5], floats.floatData()[5]);
    EXPECT_TRUE(floats.int16Samples().empty());
    EXPECT_TRUE(sine(s16k24, 440, 0.01).floatSamples().empty());
    EXPECT_TRUE(PcmBuffer(f32k24, 10).floatSamples().empty()) << "no valid frames";
}

TEST(PcmBuffer, MuteZeroesEveryValidSampleAndKeepsTheLength)
{
    for (const auto& format : { f32k24, s16k16, PcmFormat { SampleFormat::float32, 48000, 2, false } }) {
        PcmBuffer buffer(format, 9600);
        buffer.setFrameLength(9600);
        // The fill is not zero, so the check after mute cannot pass on memory that was clear from
        // the start. Sizes are per plane, which the stereo format needs.
        for (int p = 0; p < buffer.planeCount(); ++p)
            std::memset(buffer.plane(p), 0x3f, size_t(9600 * format.bytesPerFrame()));
        buffer.mute();
        EXPECT_EQ(buffer.frameLength(), 9600);
        for (int p = 0; p < buffer.planeCount(); ++p)
            for (int i = 0; i < 9600 * format.bytesPerFrame(); ++i)
                ASSERT_EQ(buffer.plane(p)[i], 0) << format.description().toStdString() << " plane " << p;
    }
}

TEST(PcmBuffer, FailedConversionIsNothingNotTheSourceFormat)
{
    const auto input = sine(f32k24, 440, 0.1);
    // A rate of zero makes the conversion fail. This form returns nothing, while converted returns
    // the source, so a caller of that one has to look at the format it got.
    EXPECT_FALSE(input.convertedOrNothing(PcmFormat { SampleFormat::float32, 0, 1, false }));
    EXPECT_EQ(input.converted(PcmFormat { SampleFormat::float32, 0, 1, false }).format(), f32k24)
        << "the lenient form hands back the source";

    const PcmFormat f32k48 { SampleFormat::float32, 48000, 1, false };
    const auto microphone = sine(f32k48, 440, 0.1);
    const auto wire = microphone.convertedOrNothing(s16k16);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->format(), s16k16);
    // A tenth of a second is 4800 frames at 48 kHz and 1600 at 16 kHz.
    EXPECT_NEAR(wire->frameLength(), 1600, 4);
}

TEST(PcmBuffer, FortyFourToFortyEightKilohertzHasNoRunsOfZeros)
{
    const PcmFormat f32k44 { SampleFormat::float32, 44100, 1, false };
    const PcmFormat f32k48 { SampleFormat::float32, 48000, 1, false };
    const auto input = sine(f32k44, 440, 0.5);
    const auto output = input.convertedOrNothing(f32k48);
    ASSERT_TRUE(output);
    EXPECT_NEAR(output->frameLength(), 24000, 48);
    int run = 0, longest = 0;
    // A 440 Hz sine crosses zero but never stays there; skip the edges' ramps.
    for (int i = 100; i < output->frameLength() - 100; ++i) {
        // Near a crossing the tone moves by about 0.029 a sample (0.5 x 2 pi x 440 / 48000), so
        // two neighbours cannot both lie under the threshold. A run of two or more means frames
        // were left unfilled.
        run = std::abs(output->floatData()[i]) < 1e-6f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 1);
    EXPECT_NEAR(zeroCrossings(*output), 440, 4);
}

TEST(PcmBuffer, MakeCheckedSaysWhyThereIsNoBuffer)
{
    // No bytes at all has its own error. A single byte, less than a frame, and a rate of zero
    // share the other one.
    EXPECT_EQ(PcmBuffer::makeChecked(QByteArray(), s16k16).error(), PcmBuffer::Failure::emptyData);
    EXPECT_EQ(
        PcmBuffer::makeChecked(QByteArray(1, 'x'), s16k16).error(), PcmBuffer::Failure::unableToCreateAudioBuffer);
    EXPECT_EQ(PcmBuffer::makeChecked(QByteArray(4, 'x'), PcmFormat { SampleFormat::int16, 0, 1, false }).error(),
        PcmBuffer::Failure::unableToCreateAudioBuffer);
    const auto made = PcmBuffer::makeChecked(QByteArray(7, '\x01'), s16k16);
    ASSERT_TRUE(made);
    EXPECT_EQ(made.value().frameLength(), 3);
}
