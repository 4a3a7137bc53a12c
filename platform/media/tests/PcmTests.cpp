#include "platform/media/PcmBuffer.h"
#include "platform/media/PcmConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using platform::PcmBuffer;
using platform::PcmConverter;
using platform::PcmFormat;
using platform::SampleFormat;

namespace {

const PcmFormat s16k16 {SampleFormat::int16, 16000, 1, true};
const PcmFormat s16k24 {SampleFormat::int16, 24000, 1, false};
const PcmFormat f32k24 {SampleFormat::float32, 24000, 1, false};
const PcmFormat f32k16 {SampleFormat::float32, 16000, 1, false};

PcmBuffer sine(const PcmFormat& format, double hz, double seconds, double amplitude = 0.5)
{
    const int frames = int(format.sampleRateHz * seconds);
    PcmBuffer buffer(format, frames);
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
    const QByteArray bytes("\x01\x00\xff\x7f\x00\x80z", 7);
    auto buffer = PcmBuffer::make(bytes, s16k16);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 3) << "a trailing odd byte is not a frame";
    EXPECT_EQ(buffer->int16Samples(), (std::vector<int16_t> {1, 32767, -32768}));
    EXPECT_EQ(buffer->bytes(), bytes.left(6));
    EXPECT_TRUE(PcmBuffer(f32k24, 4).int16Samples().empty());
}

TEST(PcmBuffer, ConvertedKeepsPitchLengthAndLevel)
{
    const auto input = sine(s16k16, 440, 1.0);
    EXPECT_EQ(input.converted(s16k16).bytes(), input.bytes()) << "same format: unchanged";

    const auto output = input.converted(f32k24);
    EXPECT_EQ(output.format(), f32k24);
    EXPECT_NEAR(output.frameLength(), 24000, 48);
    EXPECT_NEAR(zeroCrossings(output), 880, 4);
    float peak = 0;
    for (int i = 0; i < output.frameLength(); ++i)
        peak = std::max(peak, std::abs(output.floatData()[i]));
    EXPECT_NEAR(peak, 0.5, 0.02);
}

TEST(PcmConverter, StreamedBlocksMatchOneShotConversion)
{
    const auto whole = sine(s16k24, 300, 1.0);
    const auto oneShot = whole.converted(f32k16);

    PcmConverter converter(s16k24, f32k16);
    ASSERT_TRUE(converter.isValid());
    PcmBuffer streamed(f32k16, 0);
    const int block = 24000 / 10;
    for (int start = 0; start < whole.frameLength(); start += block) {
        auto part = PcmBuffer::make(whole.bytes().mid(start * 2, block * 2), s16k24);
        ASSERT_TRUE(part);
        auto converted = converter.convert(*part);
        ASSERT_TRUE(converted);
        streamed.append(*converted);
    }
    streamed.append(converter.flush());
    ASSERT_EQ(streamed.frameLength(), oneShot.frameLength());
    for (int i = 0; i < streamed.frameLength(); ++i)
        ASSERT_NEAR(streamed.floatData()[i], oneShot.floatData()[i], 1e-4) << "frame " << i;

    EXPECT_FALSE(converter.convert(sine(f32k24, 300, 0.1))) << "wrong input format is refused";
}
