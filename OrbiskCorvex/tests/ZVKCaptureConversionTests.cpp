#include "OrbiskCorvex/core/inputs/ZVK2VUYToBGRAConverter.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioBuffersDelayFilter.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct YCbCr {
    std::uint8_t y, cb, cr;
};
struct Bgr {
    int b, g, r;
};

// One pair of pixels per colour, two rows.
PixelBufferRef uyvyFrame(const std::vector<YCbCr>& colours)
{
    auto frame = platform::PixelBuffer::create(int(colours.size()) * 2, 2, platform::PixelFormat::uyvy422);
    for (int y = 0; y < 2; ++y) {
        std::uint8_t* row = frame->baseAddress() + y * frame->bytesPerRow();
        for (const auto& c : colours) {
            *row++ = c.cb;
            *row++ = c.y;
            *row++ = c.cr;
            *row++ = c.y;
        }
    }
    return frame;
}

} // namespace

TEST(ZVK2VUYToBGRAConverter, MatchesBt601VideoRangeHandValues)
{
    // ITU-R BT.601, video range: black at 16, white at 235, the primaries of 100% colour bars.
    const std::vector<std::pair<YCbCr, Bgr>> table {
        { { 16, 128, 128 }, { 0, 0, 0 } }, { { 235, 128, 128 }, { 255, 255, 255 } },
        { { 126, 128, 128 }, { 128, 128, 128 } }, { { 81, 90, 240 }, { 0, 0, 255 } }, // red
        { { 145, 54, 34 }, { 0, 255, 0 } }, // green
        { { 41, 240, 110 }, { 255, 0, 0 } }, // blue
        { { 210, 16, 146 }, { 0, 255, 255 } }, // yellow
        { { 170, 166, 16 }, { 255, 255, 0 } }, // cyan
        { { 106, 202, 222 }, { 255, 0, 255 } }, // magenta
        { { 0, 128, 128 }, { 0, 0, 0 } }, // below black: clamped
        { { 255, 128, 128 }, { 255, 255, 255 } }, // above white: clamped
    };
    std::vector<YCbCr> colours;
    for (const auto& [in, out] : table)
        colours.push_back(in);
    const auto source = uyvyFrame(colours);
    auto converter = ZVK2VUYToBGRAConverter::initWithOutputSize({ double(source->width()), 2 });
    ASSERT_TRUE(converter);
    const auto converted = converter->retainedConvertedBuffer(source.get());
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->pixelFormat(), platform::kPixelFormat32BGRA);
    ASSERT_EQ(converted->width(), source->width());
    for (int y = 0; y < 2; ++y) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto& [in, expected] = table[i];
            for (int x = int(i) * 2; x < int(i) * 2 + 2; ++x) {
                const std::uint8_t* p = converted->baseAddress() + y * converted->bytesPerRow() + x * 4;
                SCOPED_TRACE(testing::Message()
                    << "Y " << int(in.y) << " Cb " << int(in.cb) << " Cr " << int(in.cr) << " at " << x << "," << y);
                EXPECT_NEAR(p[0], expected.b, 1);
                EXPECT_NEAR(p[1], expected.g, 1);
                EXPECT_NEAR(p[2], expected.r, 1);
                EXPECT_EQ(p[3], 255);
            }
        }
    }
}

TEST(ZVK2VUYToBGRAConverter, RefusesWhatItCannotConvert)
{
    auto converter = ZVK2VUYToBGRAConverter::initWithOutputSize({ 4, 2 });
    ASSERT_TRUE(converter);
    EXPECT_FALSE(converter->retainedConvertedBuffer(nullptr));
    EXPECT_FALSE(converter->retainedConvertedBuffer(platform::PixelBuffer::create(4, 2).get())) << "BGRA";
    // A larger frame's rows would not fit the output.
    EXPECT_FALSE(
        converter->retainedConvertedBuffer(uyvyFrame({ { 16, 128, 128 }, { 16, 128, 128 }, { 16, 128, 128 } }).get()));
    EXPECT_FALSE(ZVK2VUYToBGRAConverter::initWithOutputSize({ 0, 2 }));
    EXPECT_FALSE(ZVK2VUYToBGRAConverter::initWithOutputSize({ 4, 2 }, { 0.7, 0.4 })) << "no weight left for green";

    // The pool lends a few frames at a time; one more is refused, not allocated.
    const auto source = uyvyFrame({ { 16, 128, 128 }, { 16, 128, 128 } });
    std::vector<PixelBufferRef> held;
    for (std::size_t i = 0; i < ZVK2VUYToBGRAConverter::kPoolBuffersCount; ++i)
        held.push_back(converter->retainedConvertedBuffer(source.get()));
    EXPECT_TRUE(held.back());
    EXPECT_FALSE(converter->retainedConvertedBuffer(source.get()));
    held.pop_back();
    EXPECT_TRUE(converter->retainedConvertedBuffer(source.get()));
}

namespace {

constexpr int kSamplesPerBuffer = 480; // 10 ms at 48 kHz

// Buffer `index` of a 10 ms stream: its first sample carries the index.
CMSampleBufferRef tenMilliseconds(int index)
{
    const auto format = platform::makeLinearPcmFormat(48000, 1, platform::PcmSampleType::float32, true);
    std::vector<float> samples(kSamplesPerBuffer, 0.f);
    samples[0] = float(index);
    return platform::SampleBuffer::createAudioCopying(format, samples.data(), samples.size() * sizeof(float),
        kSamplesPerBuffer, platform::MediaTime::make(std::int64_t(index) * kSamplesPerBuffer, 48000));
}

int indexOf(const BDAudioBuffer::Ref& buffer)
{
    return buffer ? int(static_cast<const float*>(buffer->bufferAtIndex(0))[0]) : -1;
}

} // namespace

TEST(ZVKAudioBuffersDelayFilter, HalfASecondOfTenMillisecondBuffersIsSilentThenEachBufferOnce)
{
    ZVKAudioBuffersDelayFilter filter(0.5f);
    std::vector<int> answers;
    for (int i = 0; i < 150; ++i)
        answers.push_back(indexOf(filter.processAudioBuffer(tenMilliseconds(i))));
    // Nothing (silence) for the first half second, then every buffer once, half a second late.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(answers[std::size_t(i)], -1) << "call " << i;
    for (int i = 50; i < 150; ++i)
        EXPECT_EQ(answers[std::size_t(i)], i - 50) << "call " << i;
    EXPECT_EQ(filter.queuedBuffersCount(), 50u);

    // A burst after a gap: buffers a delay behind the next one are dropped, none is repeated.
    std::vector<int> afterGap;
    for (int i = 400; i < 403; ++i)
        afterGap.push_back(indexOf(filter.processAudioBuffer(tenMilliseconds(i))));
    EXPECT_EQ(afterGap, (std::vector<int> { 149, -1, -1 }));
}

TEST(ZVKAudioBuffersDelayFilter, WithoutDelayEveryBufferIsAViewAtOnceAndChangesEmptyTheQueue)
{
    ZVKAudioBuffersDelayFilter filter;
    EXPECT_EQ(filter.delay(), 0.f);
    EXPECT_FALSE(filter.processAudioBuffer(nullptr));
    const auto sample = tenMilliseconds(7);
    const auto view = filter.processAudioBuffer(sample);
    ASSERT_TRUE(view);
    const std::uint8_t* data = nullptr;
    ASSERT_TRUE(sample->dataPointer(0, nullptr, nullptr, &data));
    EXPECT_EQ(view->bufferAtIndex(0), data) << "not copied";
    EXPECT_EQ(filter.queuedBuffersCount(), 0u);

    filter.setDelay(0.5f);
    for (int i = 0; i < 10; ++i)
        filter.processAudioBuffer(tenMilliseconds(i));
    filter.setDelay(0.5f);
    EXPECT_EQ(filter.queuedBuffersCount(), 10u) << "the same delay keeps the queue";
    filter.setDelay(0.25f);
    EXPECT_EQ(filter.queuedBuffersCount(), 0u);
}

TEST(ZVKBlendoraInputCaptureDevice, ChoosesTheWidestFormatOfTheSizeAndRate)
{
    const auto range = [](double min, double max) { return ZVKCaptureFrameRateRange::withRates(min, max); };
    const std::vector<ZVKCaptureDeviceFormat> formats {
        { 640, 480, platform::PixelFormat::uyvy422, { range(30, 30) } }, // 0
        { 960, 540, platform::PixelFormat::uyvy422, { range(30, 30) } }, // 1
        { 1280, 720, platform::PixelFormat::uyvy422, { range(15, 15), range(30, 30) } }, // 2
        { 1280, 720, platform::kPixelFormat32BGRA, { range(15, 15), range(30, 30) } }, // 3: ties with 2
        { 1280, 960, platform::PixelFormat::uyvy422, { range(30, 30) } }, // 4: 4:3
        { 1920, 1080, platform::PixelFormat::uyvy422, { range(1, 30) } }, // 5
        { 1280, 720, platform::PixelFormat::uyvy422, { range(1, 24) } }, // 6: not reaching 29-31
    };
    struct Case {
        platform::Size size;
        double rate;
        std::optional<std::size_t> index;
        platform::MediaTime duration;
    };
    const auto invalid = platform::MediaTime::invalid();
    const Case cases[] = {
        { { 1280, 720 }, 30, 2, platform::MediaTime::make(1, 30) }, // the 1280-wide 16:9 one, first of a tie
        { { 1920, 1080 }, 30, 5, platform::MediaTime::make(1, 30) }, // end of the range: its shortest frame
        { { 1920, 1080 }, 1, 5, platform::MediaTime::make(1, 1) }, // start of the range: its longest frame
        { { 1920, 1080 }, 25, 5, platform::MediaTime::make(1, 25) }, // inside the range: 1 / 25
        { { 1024, 576 }, 30, 1, platform::MediaTime::make(1, 30) }, // nothing wider than asked
        { { 1280, 960 }, 30, 4, platform::MediaTime::make(1, 30) }, // 4:3 takes 4:3
        { { 1280, 720 }, 29.5, 2, invalid }, // within a format's reach, but no range yields a rate
        { { 1280, 720 }, 60, std::nullopt, invalid }, // no format reaches 59-61
        { { 640, 480 }, 30, std::nullopt, invalid }, // below 960 wide: keep the current format
        { { 1280, 0 }, 30, std::nullopt, invalid }, // no aspect ratio
        { { 1280, 720 }, 0, std::nullopt, invalid }, // no rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height << "@" << c.rate);
        const auto choice = ZVKBlendoraInputCaptureDevice::selectPrefferedActiveFormat(formats, c.size, c.rate);
        EXPECT_EQ(choice.index, c.index);
        EXPECT_EQ(choice.minFrameDuration.isValid(), c.duration.isValid());
        if (c.duration.isValid()) {
            EXPECT_EQ(choice.minFrameDuration, c.duration);
        }
    }
    // A frame rate of 0 has no frame duration, whatever the driver claims.
    const auto still = range(0, 0);
    EXPECT_FALSE(still.minFrameDuration.isValid());
    EXPECT_FALSE(still.maxFrameDuration.isValid());
    EXPECT_EQ(range(0, 30).minFrameDuration, platform::MediaTime::make(1, 30));
    EXPECT_EQ(range(30000.0 / 1001, 30000.0 / 1001).minFrameDuration, platform::MediaTime::make(1001, 30000));
}
