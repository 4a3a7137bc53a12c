#include "OrbiskGreenscreen/ZVKOrbiskGreenscreenImageProcessor.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
