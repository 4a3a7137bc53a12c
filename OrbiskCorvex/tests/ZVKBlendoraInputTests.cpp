/*
 * Checks an input of the mixer on its own, without a mixer. Listeners drive it: the first one
 * starts production, the last one to leave stops it, and pushed frames and buffers go to the
 * listeners still alive. The remaining tests cover state notices, reading an average colour around
 * a point, and turning view points into frame points, where the expected numbers are worked out
 * from small frames.
 */
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"

#include <gtest/gtest.h>

using namespace mixertest;

namespace {

struct CountingVideoListener : ZVKBlendoraInputVideoListener {
    void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput*, platform::PixelBuffer*) override { ++frames; }
    int frames = 0;
};

struct CountingAudioListener : ZVKBlendoraInputAudioListener {
    void blendoraInputAudioBufferAvailable(ZVKBlendoraInput*, BDAudioBuffer*) override { ++buffers; }
    int buffers = 0;
};

TEST(ZVKBlendoraInputTest, ProductionRunsWhileAnybodyListens)
{
    auto input = TestInput::make(true, true);
    EXPECT_EQ(input->volume(), 1.0f);
    EXPECT_EQ(input->outputDestination(), ZVKOutputDestinationRecording);
    ASSERT_NE(input->composer(), nullptr);
    EXPECT_EQ(input->composer()->input(), input);

    input->restart(); // nobody listens: nothing to restart
    EXPECT_EQ(input->starts, 0);
    EXPECT_EQ(input->stops, 0);

    auto video = std::make_shared<CountingVideoListener>();
    auto audio = std::make_shared<CountingAudioListener>();
    input->addVideoListener(video);
    // Adding the same listener twice registers it once: the single removal below is enough to let
    // production stop.
    input->addVideoListener(video);
    input->addAudioListener(audio);
    EXPECT_EQ(input->starts, 1);
    EXPECT_TRUE(input->mediaPushingStarted());

    // A restart with listeners present counts one more stop and one more start.
    input->restart();
    EXPECT_EQ(input->starts, 2);
    EXPECT_EQ(input->stops, 1);

    // The audio listener is still there, so production goes on until it leaves as well.
    input->removeVideoListener(video);
    EXPECT_EQ(input->stops, 1);
    input->removeAudioListener(audio);
    EXPECT_EQ(input->stops, 2);
    EXPECT_FALSE(input->mediaPushingStarted());
}

TEST(ZVKBlendoraInputTest, PushesReachLiveListenersOnly)
{
    auto input = TestInput::make(true, true);
    auto kept = std::make_shared<CountingVideoListener>();
    auto freed = std::make_shared<CountingVideoListener>();
    auto audio = std::make_shared<CountingAudioListener>();
    input->addVideoListener(kept);
    input->addVideoListener(freed);
    input->addAudioListener(audio);
    auto frame = solidFrame(2, 2, 0, 0, 0);
    input->pushPixelBuffer(frame.get());
    // The input does not keep its listeners alive. This one is destroyed here and the next push
    // must skip it.
    freed.reset();
    input->pushPixelBuffer(frame.get());
    auto buffer = audioBuffer(10);
    input->pushAudioBuffer(buffer.get());
    EXPECT_EQ(kept->frames, 2);
    EXPECT_EQ(audio->buffers, 1);
}

TEST(ZVKBlendoraInputTest, StateChangesAreAnnouncedOnlyWhenTheValueChanges)
{
    auto input = TestInput::make(true, false);
    int notices = 0;
    // The second flag also asks for a notice before the change, so one change counts twice.
    auto token = input->addObserver("state", { false, true }, [&](const platform::KeyValueChange&) { ++notices; });
    input->dispatchStateChange(2);
    EXPECT_EQ(notices, 2); // before and after
    input->dispatchStateChange(2);
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(input->state(), 2u);
}

TEST(ZVKBlendoraInputTest, ColourRequestsAverageAroundThePoint)
{
    // 4 x 4 frame whose red channel is 10 * (x + 4y), green 100, blue 0.
    auto frame = platform::PixelBuffer::create(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Rows are found through bytesPerRow, since a row may be longer than its 4 x 4 bytes
            // of pixels.
            auto* p = frame->baseAddress() + y * frame->bytesPerRow() + x * 4;
            p[0] = 0;
            p[1] = 100;
            p[2] = std::uint8_t(10 * (x + 4 * y));
            p[3] = 255;
        }
    struct Case {
        platform::Point point;
        std::int64_t orientation;
        std::uint32_t format;
        bool hasFrame;
        bool success;
        float red; // x 255
    };
    // The colour is the mean of the 3 x 3 block around the pixel, cut at the frame's edges. Point
    // 0.5 falls on pixel 0.5 x 4 = 2, so columns and rows 1 to 3 count and red is 900 / 9 = 100.
    // Point 1 falls on 4, whose block 3 to 5 leaves just pixel (3, 3), red 150.
    const Case cases[] = {
        { { 0, 0 }, 4, platform::kPixelFormat32BGRA, true, true, (0 + 10 + 40 + 50) / 4.0f }, // 2 x 2 corner
        { { 1, 1 }, 4, platform::kPixelFormat32BGRA, true, true, 150 }, // the last pixel alone
        { { 0.5, 0.5 }, 4, platform::kPixelFormat32BGRA, true, true,
            (50 + 60 + 70 + 90 + 100 + 110 + 130 + 140 + 150) / 9.0f },
        { { 1, 1 }, 3, platform::kPixelFormat32BGRA, true, true, (0 + 10 + 40 + 50) / 4.0f }, // turned: (0, 0)
        { { 0.5, 0.5 }, 4, 0x34323076 /* '420v' */, true, false, 0 },
        { { 0.5, 0.5 }, 4, platform::kPixelFormat32BGRA, false, false, 0 },
        { { 3, 3 }, 4, platform::kPixelFormat32BGRA, true, false, 0 }, // off the frame
    };
    for (const auto& c : cases) {
        auto input = TestInput::make(true, false);
        input->orientation = c.orientation;
        // The format is set on the input, so the refused case still holds a BGRA frame.
        input->pixelFormat = c.format;
        if (c.hasFrame)
            input->setFrame(frame);
        bool called = false, success = false;
        float red = -1, green = -1, blue = -1;
        input->requestColorOfPixelAtPosition(c.point, [&](bool ok, float r, float g, float b) {
            called = true;
            success = ok;
            red = r;
            green = g;
            blue = b;
        });
        SCOPED_TRACE(testing::Message() << c.point.x << "," << c.point.y << " orientation " << c.orientation);
        // The answer must come before the request returns, on failure too, where the three
        // channels are 0.
        ASSERT_TRUE(called);
        EXPECT_EQ(success, c.success);
        EXPECT_NEAR(red, c.red / 255.0f, 1e-5);
        EXPECT_NEAR(green, c.success ? 100 / 255.0f : 0, 1e-5);
        EXPECT_EQ(blue, 0);
    }
}

TEST(ZVKBlendoraInputTest, OrientationMapsViewPointsOntoTheFrame)
{
    // k = (9 x 1080 / 16) / 1920 = 0.31640625 for a 1920 x 1080 frame.
    const double k = 0.31640625, p = k * 0.25 + (1 - k) / 2;
    struct Case {
        std::int64_t orientation;
        platform::Point expected;
    };
    const Case cases[] = { { 1, { p, 0.9 } }, { 2, { 1 - p, 0.1 } }, { 3, { 0.9, 0.75 } }, { 4, { 0.1, 0.25 } } };
    for (const auto& c : cases) {
        auto out = ZVKBlendoraInput::transformPointAccordingToOrientation({ 0.1, 0.25 }, c.orientation, 1920, 1080);
        EXPECT_NEAR(out.x, c.expected.x, 1e-6) << c.orientation;
        EXPECT_NEAR(out.y, c.expected.y, 1e-6) << c.orientation;
    }
}

} // namespace
