/*
 * Exercises two delay filters: one collects objects and passes them in batches to a callback, the
 * other holds timed video frames and answers with an older one. Batches are recorded as lists of
 * numbers, and each test frame carries its index in its first byte, so the tests can tell exactly
 * what came out and in which order. The last test changes the delay from one thread while another
 * feeds frames.
 */
#include "OrbiskCorvex/core/filters/ZVKStreamDelayFilter.h"
#include "OrbiskCorvex/core/filters/ZVKVideoBuffersDelayFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using Calls = std::vector<std::vector<int>>;

// Each transmission becomes one inner list, which keeps an empty batch distinct from no call at
// all. The callback holds a reference to calls, so that must outlive the filter.
std::shared_ptr<ZVKStreamDelayFilter<std::shared_ptr<int>>> recordingFilter(Calls& calls)
{
    return ZVKStreamDelayFilter<std::shared_ptr<int>>::newWithTransmitBlock(
        [&calls](const std::vector<std::shared_ptr<int>>& objects) {
            std::vector<int> values;
            for (const auto& o : objects)
                values.push_back(*o);
            calls.push_back(values);
        });
}

TEST(ZVKStreamDelayFilter, PassesThroughOrCollectsWhileDelaying)
{
    Calls calls;
    auto filter = recordingFilter(calls);
    filter->addObject(std::make_shared<int>(1));
    filter->addObject(nullptr); // nothing collected, still a transmission
    EXPECT_EQ(calls, (Calls { { 1 }, {} }));

    calls.clear();
    filter->setDelaying(true);
    for (int i = 2; i <= 4; ++i)
        filter->addObject(std::make_shared<int>(i));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(filter->allObjects().size(), 3u);
    filter->setDelaying(true); // no change: nothing sent
    // Leaving the delaying state sends what was collected as a single batch, in the order it was
    // added.
    filter->setDelaying(false);
    EXPECT_EQ(calls, (Calls { { 2, 3, 4 } }));

    calls.clear();
    filter->setDelaying(true);
    filter->addObject(std::make_shared<int>(5));
    // Clearing drops the object but not the transmission: the switch that follows still calls
    // back, with an empty list.
    filter->clear();
    filter->setDelaying(false);
    EXPECT_EQ(calls, (Calls { {} }));

    calls.clear();
    filter->setDelaying(true);
    // Sends the batch at once, new object included, without ending the delay.
    filter->addObjectAndTransmitObjects(std::make_shared<int>(6));
    EXPECT_EQ(calls, (Calls { { 6 } }));
    EXPECT_TRUE(filter->delaying());

    // Without a callback the objects stay.
    auto silent = ZVKStreamDelayFilter<std::shared_ptr<int>>::newWithTransmitBlock(nullptr);
    silent->addObject(std::make_shared<int>(7));
    EXPECT_EQ(silent->allObjects().size(), 1u);
}

// At a time scale of 600 a thirtieth of a second is 20 units, so frame times are exact. The index
// is kept in one byte and wraps above 255.
platform::Ref<platform::SampleBuffer> frame(
    int index, uint32_t format = platform::kPixelFormat32BGRA, bool timed = true)
{
    auto buffer = platform::PixelBuffer::create(4, 2, format);
    buffer->baseAddress()[0] = uint8_t(index);
    const auto time = timed ? platform::MediaTime::fromSeconds(index / 30.0, 600) : platform::MediaTime();
    return platform::SampleBuffer::createVideo(buffer, time);
}

TEST(ZVKVideoBuffersDelayFilter, AnswersTheFrameOneDelayOlderThanTheNewest)
{
    ZVKVideoBuffersDelayFilter filter(1.0f);
    std::vector<int> answered;
    for (int i = 0; i < 60; ++i) {
        auto sample = frame(i);
        auto out = filter.processVideoBuffer(sample.get());
        ASSERT_TRUE(out);
        EXPECT_NE(out.get(), sample->imageBuffer().get()); // a copy
        answered.push_back(out->baseAddress()[0]);
    }
    // First second: the first frame; then the frame 30 frames (1 s) older than the newest.
    for (int i = 0; i <= 30; ++i)
        EXPECT_EQ(answered[i], 0) << i;
    for (int i = 31; i < 60; ++i)
        EXPECT_EQ(answered[i], i - 30) << i;
    // Frames 29 to 59 remain: the one just answered, the newest and all between.
    EXPECT_EQ(filter.heldFramesCount(), 31u);

    // A new delay empties the window; the same delay changes nothing.
    filter.setDelay(1.0f);
    EXPECT_EQ(filter.heldFramesCount(), 31u);
    filter.setDelay(0.5f);
    EXPECT_EQ(filter.heldFramesCount(), 0u);
}

TEST(ZVKVideoBuffersDelayFilter, FramesThatCannotBeHeld)
{
    ZVKVideoBuffersDelayFilter delayed(0.5f);
    auto untimed = frame(1, platform::kPixelFormat32BGRA, false);
    EXPECT_FALSE(delayed.processVideoBuffer(untimed.get()));
    auto yuv = frame(2, 0x34323076 /* '420v' */);
    EXPECT_FALSE(delayed.processVideoBuffer(yuv.get()));
    // Refused frames must not enter the window either, or they could be answered later.
    EXPECT_EQ(delayed.heldFramesCount(), 0u);
    EXPECT_FALSE(delayed.processVideoBuffer(nullptr));

    // Without a delay the frame itself is answered, timed or not.
    ZVKVideoBuffersDelayFilter direct;
    // The same pointer, not a copy as in the delayed case.
    EXPECT_EQ(direct.processVideoBuffer(untimed.get()).get(), untimed->imageBuffer().get());
}

TEST(ZVKVideoBuffersDelayFilter, DelayChangesRaceWithFramesSafely)
{
    ZVKVideoBuffersDelayFilter filter(0.2f);
    std::thread frames([&] {
        for (int i = 0; i < 300; ++i) {
            auto sample = frame(i);
            filter.processVideoBuffer(sample.get());
        }
    });
    for (int i = 0; i < 300; ++i)
        filter.setDelay(i % 2 ? 0.2f : 0.1f);
    // Joined before the count is read and before the filter goes out of scope, since the thread
    // uses it by reference.
    frames.join();
    // An upper bound only: a late change of delay may have emptied the window shortly before the
    // last frames came in.
    EXPECT_LE(filter.heldFramesCount(), 7u); // 0.2 s at 30 frames a second, plus the newest
}

} // namespace
