#include "OrbiskGreenscreen/MaskHardEdges.h"
#include "OrbiskGreenscreen/ZVKOrbiskGreenscreenImageProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <opencv2/imgproc.hpp>

namespace {

const std::filesystem::path kModel = std::filesystem::path(KALVO_GREENSCREEN_TEST_MODELS) / "OrbiskGreenscreen.onnx";

struct CountingDelegate : ZVKImageProcessorDelegate {
    void imageProcessorParametersChanged(ZVKImageProcessor*) override { ++changes; }
    int changes = 0;
};

// A dark background with a bright figure right of column `edge` (the tiny model takes bright for
// the person).
PixelBufferRef figure(int width, int height, int edge)
{
    auto buffer = platform::PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow() + 4 * x;
            const uint8_t v = x >= edge ? 235 : 20;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return buffer;
}

uint8_t at(const platform::PixelBuffer& buffer, int x, int y, int channel = 0)
{
    const int bytes = buffer.pixelFormat() == platform::PixelFormat::oneComponent8 ? 1 : 4;
    return buffer.baseAddress()[y * buffer.bytesPerRow() + bytes * x + channel];
}

// Every pixel's four channels are equal: the mask is its own alpha.
bool channelsEqual(const platform::PixelBuffer& mask)
{
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x)
            for (int c = 1; c < 4; ++c)
                if (at(mask, x, y, c) != at(mask, x, y))
                    return false;
    return true;
}

} // namespace

TEST(GreenscreenProcessorTest, NeedsItsModel)
{
    EXPECT_FALSE(ZVKOrbiskGreenscreenImageProcessor::createWithModelURL("/nonexistent/OrbiskGreenscreen.onnx"));
    setenv("KALVO_MODELS_DIR", KALVO_GREENSCREEN_TEST_MODELS, 1);
    EXPECT_TRUE(ZVKOrbiskGreenscreenImageProcessor::create());
    unsetenv("KALVO_MODELS_DIR");
}

TEST(GreenscreenProcessorTest, ANewThresholdReachesTheFilterAndTellsTheDelegateOnce)
{
    auto processor = ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(kModel);
    ASSERT_TRUE(processor);
    auto delegate = std::make_shared<CountingDelegate>();
    processor->setDelegate(delegate);
    EXPECT_FALSE(processor->threshold());
    EXPECT_FLOAT_EQ(processor->getThreshold(), 0.5f);
    EXPECT_TRUE(processor->hardEdgesEnabled());
    const struct {
        double value;
        int changes;
    } steps[] = { { 0.7, 1 }, { 0.7, 1 }, { 0.3, 2 }, { 0.3, 2 } };
    for (const auto& step : steps) {
        processor->setThreshold(step.value);
        EXPECT_EQ(processor->threshold(), step.value);
        EXPECT_FLOAT_EQ(processor->getThreshold(), float(step.value));
        EXPECT_EQ(delegate->changes, step.changes) << step.value;
    }
    processor->setHardEdgesEnabled(false);
    EXPECT_EQ(delegate->changes, 2) << "edges are not a parameter the delegate hears of";
}

TEST(GreenscreenProcessorTest, WithoutPostprocessingTheModelsMaskIsWidenedToFourEqualChannels)
{
    auto processor = ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(kModel);
    ASSERT_TRUE(processor);
    const auto frame = figure(64, 64, 32);
    const auto mask = processor->processPixelBuffer(frame.get(), false);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->pixelFormat(), platform::PixelFormat::bgra32);
    EXPECT_EQ(mask->width(), 32);
    EXPECT_EQ(mask->height(), 32);
    EXPECT_TRUE(channelsEqual(*mask));
    EXPECT_EQ(at(*mask, 4, 4), 20);
    EXPECT_EQ(at(*mask, 28, 4), 235);
}

TEST(GreenscreenProcessorTest, HardEdgesFollowTheFramesEdgeBetweenMaskPixels)
{
    auto processor = ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(kModel);
    ASSERT_TRUE(processor);
    // The edge lies inside a mask pixel (4 frame pixels each): only the frame says where it is.
    const int edge = 90;
    const auto frame = figure(128, 96, edge);
    const auto mask = processor->processPixelBuffer(frame.get());
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->width(), 128);
    ASSERT_EQ(mask->height(), 96);
    EXPECT_TRUE(channelsEqual(*mask));
    for (int y : { 10, 48, 85 }) {
        for (int x = 0; x < edge - 2; ++x)
            ASSERT_EQ(at(*mask, x, y), 0) << x << "," << y;
        for (int x = edge + 2; x < 128; ++x)
            ASSERT_EQ(at(*mask, x, y), 255) << x << "," << y;
    }
}

TEST(GreenscreenProcessorTest, SoftEdgesErodeTheGivenMaskAndStayBetweenTheHardOnes)
{
    auto processor = ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(kModel);
    ASSERT_TRUE(processor);
    processor->setHardEdgesEnabled(false);
    const auto frame = figure(128, 96, 90);
    const auto model = processor->processPixelBuffer(frame.get(), false);
    ASSERT_TRUE(model);
    // The widened mask's column 22 is the first bright one (the edge at 90 / 4 = 22.5).
    const int before = at(*model, 23, 16);
    ASSERT_GT(before, 200);
    const auto soft = processor->postprocessMaskBuffer(model.get(), frame.get());
    ASSERT_TRUE(soft);
    ASSERT_NE(soft.get(), model.get());
    EXPECT_LT(at(*model, 23, 16), before) << "the given mask is eroded in place";
    EXPECT_EQ(soft->width(), 128);
    EXPECT_TRUE(channelsEqual(*soft));
    EXPECT_LT(at(*soft, 40, 48), 40) << "background";
    EXPECT_GT(at(*soft, 120, 48), 200) << "the figure";
}

TEST(GreenscreenProcessorTest, WhenPostprocessingCannotRunTheGivenMaskComesBack)
{
    auto processor = ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(kModel);
    ASSERT_TRUE(processor);
    auto mask = platform::PixelBuffer::create(32, 32, platform::PixelFormat::oneComponent8);
    auto greyFrame = platform::PixelBuffer::create(64, 64, platform::PixelFormat::oneComponent8);
    for (bool hard : { true, false }) {
        processor->setHardEdgesEnabled(hard);
        const auto result = processor->postprocessMaskBuffer(mask.get(), greyFrame.get());
        EXPECT_EQ(result.get(), mask.get()) << "hard " << hard;
        EXPECT_EQ(processor->postprocessMaskBuffer(mask.get(), nullptr).get(), mask.get());
    }
    EXPECT_FALSE(processor->postprocessMaskBuffer(nullptr, greyFrame.get()));
}

namespace {

// The edge-preserving upsampling as OpenCV's plain calls compute it: the guided filter's linear
// model fitted at twice the mask's size on the frame's grey shrunk by area, its coefficients
// stretched bilinearly to the frame and applied to the frame's grey.
cv::Mat referenceUpscale(const platform::PixelBuffer& mask, const platform::PixelBuffer& frame)
{
    const cv::Mat bgra(
        frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.baseAddress()), size_t(frame.bytesPerRow()));
    cv::Mat small(
        mask.height(), mask.width(), CV_8UC4, const_cast<uint8_t*>(mask.baseAddress()), size_t(mask.bytesPerRow()));
    cv::Mat smallGrey, grey, guide, maskWork;
    cv::extractChannel(small, smallGrey, 0);
    const cv::Size work(std::min(frame.width(), 2 * mask.width()), std::min(frame.height(), 2 * mask.height()));
    cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
    grey.convertTo(guide, CV_32F, 1.0 / 255);
    cv::resize(guide, guide, work, 0, 0, cv::INTER_AREA);
    cv::resize(smallGrey, maskWork, work, 0, 0, cv::INTER_LINEAR);
    maskWork.convertTo(maskWork, CV_32F, 1.0 / 255);
    const auto box = [](const cv::Mat& in) {
        cv::Mat out;
        cv::boxFilter(in, out, CV_32F, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
        return out;
    };
    const cv::Mat meanGuide = box(guide), meanMask = box(maskWork);
    const cv::Mat variance = box(guide.mul(guide)) - meanGuide.mul(meanGuide);
    const cv::Mat covariance = box(guide.mul(maskWork)) - meanGuide.mul(meanMask);
    const cv::Mat a = covariance / (variance + 0.01);
    const cv::Mat b = meanMask - a.mul(meanGuide);
    cv::Mat fullA, fullB, greyF, q, result;
    cv::resize(box(a), fullA, bgra.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(box(b), fullB, bgra.size(), 0, 0, cv::INTER_LINEAR);
    grey.convertTo(greyF, CV_32F);
    q = fullA.mul(greyF) + fullB * 255;
    q.convertTo(result, CV_8U); // rounds and saturates
    return result;
}

// A lit figure with a soft shoulder and stripes on a darker, textured background.
PixelBufferRef texturedFigure(int width, int height)
{
    auto buffer = platform::PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow() + 4 * x;
            const double inside
                = 1.0 - std::hypot((x - 0.55 * width) / (0.25 * width), (y - 0.6 * height) / (0.4 * height));
            const double v = inside > 0 ? 200 + 30 * ((y / 7) % 2) - 40 * std::max(0.0, 0.1 - inside) * 10
                                        : 40 + 25 * std::sin(x / 5.0) * std::cos(y / 9.0);
            p[0] = uint8_t(v);
            p[1] = uint8_t(std::min(255.0, v * 1.05));
            p[2] = uint8_t(v * 0.9);
            p[3] = 255;
        }
    return buffer;
}

} // namespace

// The processor's single pass (area shrink into floats, the fit, the row-by-row stretch, the
// threshold inside the pass) against the plain calls, at a size that is no whole multiple of the
// mask's: soft edges within a step, hard edges those of the reference mask through MaskHardEdges
// but where the mask sits on the threshold itself.
TEST(GreenscreenProcessorTest, TheSinglePassUpsamplingMatchesThePlainGuidedFilter)
{
    auto processor = ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(kModel);
    ASSERT_TRUE(processor);
    const auto frame = texturedFigure(300, 170);
    const auto model = processor->processPixelBuffer(frame.get(), false);
    ASSERT_TRUE(model);

    processor->setHardEdgesEnabled(false);
    auto eroded = platform::PixelBuffer::create(model->width(), model->height());
    std::memcpy(eroded->baseAddress(), model->baseAddress(), size_t(model->bytesPerRow()) * size_t(model->height()));
    const auto soft = processor->postprocessMaskBuffer(eroded.get(), frame.get());
    ASSERT_TRUE(soft);
    ASSERT_NE(soft.get(), eroded.get());
    const cv::Mat softReference = referenceUpscale(*eroded, *frame); // the mask as eroded in place
    int worst = 0;
    for (int y = 0; y < frame->height(); ++y)
        for (int x = 0; x < frame->width(); ++x)
            worst = std::max(worst, std::abs(int(at(*soft, x, y)) - int(softReference.at<uint8_t>(y, x))));
    EXPECT_LE(worst, 1);
    EXPECT_TRUE(channelsEqual(*soft));

    processor->setHardEdgesEnabled(true);
    const auto hard = processor->postprocessMaskBuffer(model.get(), frame.get());
    ASSERT_TRUE(hard);
    const cv::Mat hardReference = referenceUpscale(*model, *frame);
    auto upscaled = platform::PixelBuffer::create(frame->width(), frame->height());
    for (int y = 0; y < frame->height(); ++y)
        for (int x = 0; x < frame->width(); ++x)
            std::memset(
                upscaled->baseAddress() + y * upscaled->bytesPerRow() + 4 * x, hardReference.at<uint8_t>(y, x), 4);
    auto expected = platform::PixelBuffer::create(frame->width(), frame->height());
    MaskHardEdges().apply(*upscaled, processor->getThreshold(), *expected);
    int differing = 0;
    for (int y = 0; y < frame->height(); ++y)
        for (int x = 0; x < frame->width(); ++x) {
            const bool same = std::memcmp(hard->baseAddress() + y * hard->bytesPerRow() + 4 * x,
                                  expected->baseAddress() + y * expected->bytesPerRow() + 4 * x, 4)
                == 0;
            differing += same ? 0 : 1;
        }
    // One step of difference can move a pixel that sits on the threshold, and its outline with it.
    EXPECT_LE(differing, frame->width() * frame->height() / 200);
    EXPECT_GT(at(*hard, int(0.55 * 300), int(0.6 * 170)), 250) << "the figure";
    EXPECT_LT(at(*hard, 10, 10), 5) << "the background";
}

// Post-processing runs in stripes on the model's threads for the thread that ran the model, and on
// OpenCV's for any other: both give the same mask, with either edges. The benchmark's stand-in
// model, as the tiny one runs on OpenCV DNN, which has no pool of its own.
TEST(GreenscreenProcessorTest, AnotherThreadsPostprocessingGivesTheSameMask)
{
    auto processor = ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(
        std::filesystem::path(KALVO_GREENSCREEN_TEST_MODELS) / "bench" / "OrbiskGreenscreen.onnx");
    ASSERT_TRUE(processor);
    processor->setThreshold(0.5);
    const auto frame = texturedFigure(640, 360);
    const auto copyOf = [](const platform::PixelBuffer& mask) {
        auto copy = platform::PixelBuffer::create(mask.width(), mask.height());
        std::memcpy(copy->baseAddress(), mask.baseAddress(), size_t(mask.bytesPerRow()) * size_t(mask.height()));
        return copy;
    };
    for (const bool hard : { true, false }) {
        processor->setHardEdgesEnabled(hard);
        const auto model = processor->processPixelBuffer(frame.get(), false);
        ASSERT_TRUE(model);
        // Soft edges erode the mask they are given: each call gets its own copy.
        const auto mine = copyOf(*model), theirs = copyOf(*model);
        const auto here = processor->postprocessMaskBuffer(mine.get(), frame.get());
        PixelBufferRef there;
        std::thread([&] { there = processor->postprocessMaskBuffer(theirs.get(), frame.get()); }).join();
        ASSERT_TRUE(here && there);
        ASSERT_NE(here.get(), mine.get()) << "hard " << hard;
        ASSERT_NE(there.get(), theirs.get()) << "hard " << hard;
        ASSERT_EQ(here->width(), 640);
        for (int y = 0; y < frame->height(); ++y)
            ASSERT_EQ(std::memcmp(here->baseAddress() + y * here->bytesPerRow(),
                          there->baseAddress() + y * there->bytesPerRow(), size_t(4 * frame->width())),
                0)
                << "hard " << hard << ", row " << y;
    }
}
