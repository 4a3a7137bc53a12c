/*
 * Checks how clip layers become composed video frames, first as plain geometry and then as drawn
 * pixels. The placement tests call static functions that return rectangles and opacities, while
 * the fixture tests send requests to a live compositor and read bytes out of the frames it answers
 * with. A request carries its source frames and three callbacks, and whichever callback runs fills
 * the answer that the test thread is waiting for. Requests within one test share a compositor
 * whose kept frames and restored count carry over, so the order of the calls is part of what is
 * tested.
 */
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionWatermark.h"
#include "OrbiskCorvex/output/composition/_ZVKCustomVideoCompositor.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

using platform::MediaTime;
using platform::MediaTimeRange;
using Compositor = _ZVKCustomVideoCompositor;

namespace {

using Bgra = std::array<int, 4>;

// The default lowerHalf has -1 in its first channel, which no real colour has, and that turns the
// second colour off. With a second colour, rows from height / 2 down use it: a 16 by 16 frame has
// rows 0 to 7 in the first colour and 8 to 15 in the second.
PixelBufferRef solid(int width, int height, Bgra colour, Bgra lowerHalf = { -1 })
{
    auto frame = platform::PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y) {
        const Bgra& c = lowerHalf[0] >= 0 && y >= height / 2 ? lowerHalf : colour;
        // Rows are found through bytesPerRow, since a buffer's rows may be longer than width * 4
        // bytes.
        uint8_t* row = frame->baseAddress() + size_t(y) * size_t(frame->bytesPerRow());
        for (int x = 0; x < width; ++x)
            for (int i = 0; i < 4; ++i)
                row[x * 4 + i] = uint8_t(c[size_t(i)]);
    }
    return frame;
}

// Does no bounds or null check, so the frame must exist and x and y must lie inside it.
Bgra pixel(const PixelBufferRef& frame, int x, int y)
{
    const uint8_t* p = frame->baseAddress() + size_t(y) * size_t(frame->bytesPerRow()) + size_t(x) * 4;
    return { p[0], p[1], p[2], p[3] };
}

// Compares the first three channels and leaves alpha out, with a tolerance of 3 for rounding in
// the blend. The ASSERT returns from this helper alone, so the calling test carries on after a
// missing frame.
void expectColour(const PixelBufferRef& frame, int x, int y, Bgra expected, const char* what)
{
    ASSERT_TRUE(frame) << what;
    const Bgra got = pixel(frame, x, y);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], expected[i], 3) << what << " at " << x << "," << y << " channel " << i;
}

// A timescale of 600 holds the quarter and half seconds used here exactly: 0.25 s is 150 units.
_ZVKVideoCompositionCreatorTransition transition(std::int64_t type, double seconds)
{
    _ZVKVideoCompositionCreatorTransition t;
    t.type = type;
    t.duration = MediaTime::fromSeconds(seconds, 600);
    return t;
}

// The last argument is a length, not an end time: layer(2, 4, 5) runs from 4 s to 9 s.
_ZVKVideoCompositionLayerInstruction layer(std::int32_t track, double start, double duration)
{
    _ZVKVideoCompositionLayerInstruction l;
    l.trackID = track;
    l.timeRange = { MediaTime::fromSeconds(start, 600), MediaTime::fromSeconds(duration, 600) };
    return l;
}

// The clips overlap from 4 s to 5 s, so progress is the time less 4. At 4.25 a type 9 transition
// has the incoming clip at x = 200 * 0.75 = 150 and the outgoing one at -200 * 0.25 = -50. Type 3
// instead widens the incoming rectangle in place, to 200 * 0.25 = 50. At 5.0 the transition no
// longer applies, so the outgoing opacity is back at 1 rather than 0.
TEST(CustomVideoCompositorPlacement, TransitionsMoveFadeAndCutTheClips)
{
    const platform::Size size { 200, 100 };
    auto outgoing = layer(1, 0, 5);
    auto incoming = layer(2, 4, 5);
    struct Case {
        std::int64_t type;
        double at;
        platform::Rect in, out;
        double inOpacity, outOpacity;
    };
    const Case cases[] = {
        { 1, 4.25, { 0, 0, 200, 100 }, { 0, 0, 200, 100 }, 0.25, 0.75 },
        { 9, 4.25, { 150, 0, 200, 100 }, { -50, 0, 200, 100 }, 1, 1 },
        { 8, 4.5, { -100, 0, 200, 100 }, { 100, 0, 200, 100 }, 1, 1 },
        { 6, 4.5, { 0, 50, 200, 100 }, { 0, -50, 200, 100 }, 1, 1 },
        { 3, 4.25, { 0, 0, 50, 100 }, { 0, 0, 200, 100 }, 1, 1 },
        { 5, 4.5, { 0, 0, 200, 50 }, { 0, 0, 200, 100 }, 1, 1 },
        // A range holds its start, not its end.
        { 1, 5.0, { 0, 0, 200, 100 }, { 0, 0, 200, 100 }, 1, 1 },
        { 1, 4.0, { 0, 0, 200, 100 }, { 0, 0, 200, 100 }, 0, 1 },
        { 10, 4.5, { 0, 0, 200, 100 }, { 0, 0, 200, 100 }, 1, 1 },
    };
    for (const Case& c : cases) {
        // The same second is the last of the outgoing clip and the first of the incoming one, so
        // both layers need the transition for the pair to move together.
        outgoing.endTransition = transition(c.type, 1);
        incoming.startTransition = transition(c.type, 1);
        const auto t = MediaTime::fromSeconds(c.at, 600);
        const auto in = Compositor::placementForLayer(incoming, t, size);
        const auto out = Compositor::placementForLayer(outgoing, t, size);
        EXPECT_EQ(in.renderRect, c.in) << "type " << c.type << " at " << c.at;
        EXPECT_EQ(out.renderRect, c.out) << "type " << c.type << " at " << c.at;
        EXPECT_DOUBLE_EQ(in.opacity, c.inOpacity) << "type " << c.type << " at " << c.at;
        EXPECT_DOUBLE_EQ(out.opacity, c.outOpacity) << "type " << c.type << " at " << c.at;
    }
}

TEST(CustomVideoCompositorPlacement, WatermarkTransformsScaleAndMoveWithinTheOutput)
{
    const platform::Size size { 200, 100 };
    struct Case {
        platform::AffineTransform transform;
        platform::Rect expected;
    };
    const Case cases[] = {
        { platform::AffineTransform::identity(), { 0, 0, 200, 100 } },
        { { 0.25, 0, 0, 0.25, 0, 0 }, { 75, 37.5, 50, 25 } },
        { { 0.25, 0.5, 0.5, 0.25, 0.25, 0.25 }, { 125, 12.5, 50, 25 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Compositor::frameFromTransform(c.transform, size), c.expected);
}

// Turns the compositor's callbacks into calls that a test can wait on. One mutex and one condition
// variable serve all the answers of a test.
class CustomVideoCompositor : public ::testing::Test {
protected:
    // Every test gets a new compositor, so no kept frame or restored count leaks in from another
    // test. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        compositor = Compositor::create();
        ASSERT_TRUE(compositor);
    }

    // Written by a callback under the fixture's lock; the other fields are meant to be read once
    // done is true.
    struct Answer {
        PixelBufferRef frame;
        bool cancelled = false;
        std::string error;
        bool done = false;
    };

    // Returns without waiting for the result. The callbacks share ownership of the answer but hold
    // the fixture by plain pointer, so a test must wait for each request it starts before it ends.
    std::shared_ptr<Answer> start(std::shared_ptr<const _ZVKVideoCompositionMainInstruction> instruction, double at,
        std::map<std::int32_t, PixelBufferRef> sources, platform::Size renderSize = { 64, 32 })
    {
        auto answer = std::make_shared<Answer>();
        auto request = std::make_shared<ZVKVideoCompositionRequest>();
        request->compositionTime = MediaTime::fromSeconds(at, 600);
        request->renderSize = renderSize;
        request->instruction = std::move(instruction);
        request->sourceFrames = std::move(sources);
        // The result and the done flag change under one lock, so a waiter that sees done also sees
        // the frame, error or cancellation.
        const auto finish = [this, answer](auto&& fill) {
            std::lock_guard guard(lock);
            fill(*answer);
            answer->done = true;
            changed.notify_all();
        };
        // The inner lambda may capture the frame by reference because finish runs it before
        // returning.
        request->finishWithComposedVideoFrame
            = [finish](PixelBufferRef frame) { finish([&](Answer& a) { a.frame = std::move(frame); }); };
        request->finishCancelledRequest = [finish] { finish([](Answer& a) { a.cancelled = true; }); };
        request->finishWithError
            = [finish](const std::string& message) { finish([&](Answer& a) { a.error = message; }); };
        // The callbacks have to be in place by now, since the answer may arrive at any moment
        // after this call.
        compositor->startVideoCompositionRequest(std::move(request));
        return answer;
    }

    // Starts one request and blocks until it is answered, so consecutive calls reach the
    // compositor strictly one after another.
    Answer compose(std::shared_ptr<const _ZVKVideoCompositionMainInstruction> instruction, double at,
        std::map<std::int32_t, PixelBufferRef> sources, platform::Size renderSize = { 64, 32 })
    {
        auto answer = start(std::move(instruction), at, std::move(sources), renderSize);
        wait(*answer);
        return *answer;
    }

    // The predicate covers an answer that came before the wait began as well as spurious wakeups.
    // The time limit turns a callback that never runs into a failure instead of a hang.
    void wait(const Answer& answer)
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return answer.done; }));
    }

    std::shared_ptr<Compositor> compositor;
    std::mutex lock;
    std::condition_variable changed;
};

// Channels are in blue, green, red, alpha order, so red has its 255 in the third place.
const Bgra kRed { 0, 0, 255, 255 }, kBlue { 255, 0, 0, 255 }, kGreen { 0, 255, 0, 255 };

// Each step relies on the frames kept from the step before, so the requests cannot be reordered.
TEST_F(CustomVideoCompositor, DrawsADissolveAndRepeatsFramesWhereClipsHaveNone)
{
    auto instruction = std::make_shared<_ZVKVideoCompositionMainInstruction>();
    auto outgoing = layer(1, 0, 5);
    auto incoming = layer(2, 4, 5);
    outgoing.endTransition = transition(1, 1);
    incoming.startTransition = transition(1, 1);
    instruction->layerInstructions = { outgoing, incoming };
    const auto red = solid(64, 32, kRed), blue = solid(64, 32, kBlue);

    // Nothing made yet: a time before any clip gets a cleared frame.
    const auto early = compose(instruction, -1, {});
    ASSERT_TRUE(early.frame);
    EXPECT_EQ(pixel(early.frame, 10, 10), (Bgra { 0, 0, 0, 0 }));

    // The incoming clip at a quarter over the outgoing one, itself at three quarters over black.
    const auto mixed = compose(instruction, 4.25, { { 1, red }, { 2, blue } });
    // Red at 0.75 over black is 191, and a further 0.25 of blue on top leaves 191 * 0.75 = 143 red
    // and 255 * 0.25 = 64 blue.
    expectColour(mixed.frame, 32, 16, { 64, 0, 143 }, "a quarter into the dissolve");
    // The one counted request is the early one, even though it had no previous frame to repeat;
    // the dissolve was drawn.
    EXPECT_EQ(compositor->restoredRequestsCount(), 1u);

    // A track without a frame at the time shows its last one; after the end the last clip holds.
    const auto held = compose(instruction, 4.5, { { 2, blue } });
    // Red is 255 * 0.5 * 0.5 = 64 here, which can only come from the frame of track 1 kept from
    // the previous request.
    expectColour(held.frame, 32, 16, { 128, 0, 64 }, "half way with the outgoing frame kept");
    const auto after = compose(instruction, 12, {});
    expectColour(after.frame, 32, 16, kBlue, "after the last clip");
    // Holding the last clip past its end does not count as a restored request, unlike a gap.
    EXPECT_EQ(compositor->restoredRequestsCount(), 1u);
}

// Both layers are opaque and fill the output, so the one drawn last hides the other. Red shows
// that the outgoing layer comes last here, the reverse of the dissolve.
TEST_F(CustomVideoCompositor, ACustomVideoTransitionDrawsTheOutgoingLayerOnTop)
{
    auto instruction = std::make_shared<_ZVKVideoCompositionMainInstruction>();
    auto outgoing = layer(1, 0, 5);
    auto incoming = layer(2, 4, 5);
    outgoing.endTransition = transition(10, 1);
    incoming.startTransition = transition(10, 1);
    instruction->layerInstructions = { outgoing, incoming };
    const auto answer = compose(instruction, 4.5, { { 1, solid(64, 32, kRed) }, { 2, solid(64, 32, kBlue) } });
    expectColour(answer.frame, 32, 16, kRed, "the outgoing layer");
}

// The clips cover 0 to 2 s and 3 to 5 s, which leaves 2.5 s with no layer to draw.
TEST_F(CustomVideoCompositor, AGapRepeatsTheLastFrameMade)
{
    auto instruction = std::make_shared<_ZVKVideoCompositionMainInstruction>();
    instruction->layerInstructions = { layer(1, 0, 2), layer(2, 3, 2) };
    const auto first = compose(instruction, 1, { { 1, solid(64, 32, kGreen) } });
    expectColour(first.frame, 5, 5, kGreen, "the first clip");
    const auto gap = compose(instruction, 2.5, {});
    expectColour(gap.frame, 5, 5, kGreen, "the gap");
    EXPECT_EQ(compositor->restoredRequestsCount(), 1u);

    // Another output size is drawn at that size.
    const auto larger = compose(instruction, 3.5, { { 2, solid(64, 32, kBlue) } }, { 128, 96 });
    ASSERT_TRUE(larger.frame);
    EXPECT_EQ(larger.frame->width(), 128);
    EXPECT_EQ(larger.frame->height(), 96);
    // This point lies outside a 64 by 32 frame, so blue here means the source was scaled up to
    // fill the new size.
    expectColour(larger.frame, 120, 90, kBlue, "the larger frame");
}

TEST_F(CustomVideoCompositor, AConsumerHoldingEveryPooledFrameGetsThePreviousFrameAgain)
{
    auto instruction = std::make_shared<_ZVKVideoCompositionMainInstruction>();
    instruction->layerInstructions = { layer(1, 0, 10) };
    // Neighbouring colours differ by 30, far more than the tolerance of 3, so a frame that was
    // repeated by mistake would be noticed. The last one, for 7, is blue 210 and red 45.
    const auto colourOf = [](int i) { return Bgra { 30 * i, 0, 255 - 30 * i, 255 }; };
    const auto frameAt = [&](double at, Bgra colour) {
        return compose(instruction, at, { { 1, solid(64, 32, colour) } }).frame;
    };
    std::vector<PixelBufferRef> held;
    // Keeping the references in held stops these eight buffers from going back to the pool.
    for (int i = 0; i < 8; ++i) {
        held.push_back(frameAt(0.1 * i, colourOf(i)));
        expectColour(held.back(), 5, 5, colourOf(i), "a frame the consumer keeps");
    }
    EXPECT_EQ(compositor->restoredRequestsCount(), 0u);

    // No output buffer is free: the movie shows its last frame again, not black.
    {
        // The inner block drops this answer, and its hold on a frame, before the second half of
        // the test counts free buffers.
        const auto starved = compose(instruction, 0.8, { { 1, solid(64, 32, kGreen) } });
        EXPECT_TRUE(starved.error.empty()) << starved.error;
        expectColour(starved.frame, 5, 5, colourOf(7), "with every buffer held");
        EXPECT_EQ(compositor->restoredRequestsCount(), 1u);
    }

    // Keeping that last frame costs the consumer no buffer: holding seven others, and not the
    // newest, the next frame is drawn.
    held.clear();
    for (int i = 0; i < 7; ++i)
        held.push_back(frameAt(1 + 0.1 * i, colourOf(i)));
    // The result is thrown away at once, so the compositor alone remembers this frame. If that
    // memory took a pooled buffer, it and the seven held ones would use up all eight and the next
    // request would be starved.
    frameAt(2, kRed);
    expectColour(frameAt(2.1, kGreen), 5, 5, kGreen, "with seven older frames held");
    EXPECT_EQ(compositor->restoredRequestsCount(), 1u);
}

// The upper half of the watermark's source frame gives its colour and the lower half its mask. On
// a 64 by 32 output the 0.25 scale puts the mark at x 24 to 40 and y 12 to 20, so (32, 16) is
// inside it and (2, 2) is outside.
TEST_F(CustomVideoCompositor, AlphaLayerWatermarkShowsWhereItsLowerHalfIsWhite)
{
    auto instruction = std::make_shared<_ZVKVideoCompositionMainInstruction>();
    instruction->layerInstructions = { layer(1, 0, 5) };
    instruction->watermark = std::make_shared<ZVKOrbiskCompositionWatermark>(
        "mark.rgba.mp4", platform::AffineTransform { 0.25, 0, 0, 0.25, 0, 0 }, 1.0, 0);
    // The number matches the key of the watermark's frame in the source map, and differs from the
    // clip's track 1.
    instruction->watermark->setTrackID(7);
    struct Case {
        Bgra mask;
        Bgra centre;
    };
    for (const Case& c : { Case { { 255, 255, 255, 255 }, kGreen }, Case { { 0, 0, 0, 255 }, kRed } }) {
        const auto answer
            = compose(instruction, 1, { { 1, solid(64, 32, kRed) }, { 7, solid(16, 16, kGreen, c.mask) } });
        expectColour(answer.frame, 32, 16, c.centre, "watermark centre");
        expectColour(answer.frame, 2, 2, kRed, "outside the watermark");
    }
    // A watermark without its frame cannot be drawn: the last frame is given again.
    const auto missing = compose(instruction, 1, { { 1, solid(64, 32, kBlue) } });
    // The clip's own frame was blue, so red shows that the whole request fell back instead of
    // being drawn without its mark.
    expectColour(missing.frame, 2, 2, kRed, "the previous frame");
    EXPECT_EQ(compositor->restoredRequestsCount(), 1u);
}

// Holding back the video processing queue keeps the first request pending until the cancel has
// been made, which removes the race between them.
TEST_F(CustomVideoCompositor, RequestsQueuedBeforeACancelAreCancelledAndLaterOnesDrawn)
{
    auto instruction = std::make_shared<_ZVKVideoCompositionMainInstruction>();
    instruction->layerInstructions = { layer(1, 0, 5) };
    std::mutex gate;
    // The gate must be locked before the block is queued, or the block could pass straight
    // through.
    std::unique_lock closed(gate);
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue([&] { std::lock_guard wait(gate); });
    // Uses start and not compose, which would block here while the gate is closed.
    const auto before = start(instruction, 1, { { 1, solid(64, 32, kRed) } });
    compositor->cancelAllPendingVideoCompositionRequests();
    const auto after = start(instruction, 1, { { 1, solid(64, 32, kBlue) } });
    // Has to come before the waits, as nothing behind the gate can be answered until it opens.
    closed.unlock();
    wait(*before);
    wait(*after);
    EXPECT_TRUE(before->cancelled);
    EXPECT_FALSE(after->cancelled);
    expectColour(after->frame, 5, 5, kBlue, "after the cancel");
}

} // namespace
