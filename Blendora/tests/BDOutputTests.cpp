/*
 * Tests the playback queue on its own and then the output that plays through a real sound server.
 * The queue tests push buffers with known sample values, render into plain memory and check which
 * frames came out. The output tests need a running server and are skipped without one; they push
 * buffers, switch devices and unplug one, then wait for the results by polling, as the server
 * works in its own time.
 */
#include "BDOutput.h"
#include "BDPlaybackQueue.h"
#include "BDTestSupport.h"
#include "testing/PulseTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace bdtest;
using testing_support::ExtraSink;
using testing_support::runCommand;
using testing_support::soundServerAvailable;

namespace {

// Both channels of frame k hold start + k, so a rendered value tells which buffer and frame it
// came from. Starting at 1 keeps real audio distinct from silence.
BDAudioBuffer::Ref frames(uint64_t count, float start = 1)
{
    return makeFloatBuffer(floatFormat(2, true), count, [=](uint64_t k, uint32_t) { return start + float(k); });
}

// Polls every 10 ms for about 3 s. The condition is evaluated once more at the end, so a change
// during the last sleep still counts.
bool waitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 300 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

} // namespace

TEST(BDPlaybackQueue, TrimsToTheAllowedLatencyButKeepsTheNewestBuffer)
{
    BDPlaybackQueue queue(floatFormat(2, true));
    // The allowance is 0.30 s, or 14400 frames at 48 kHz, which is 30 buffers of 480. The other 20
    // are trimmed.
    for (int i = 0; i < 50; ++i)
        queue.push(frames(480), 0.35 - 0.05);
    EXPECT_EQ(queue.count(), 30u);
    EXPECT_NEAR(queue.queuedDuration(), 0.30, 1e-9);

    queue.clear();
    // 24000 frames last 0.5 s, more than the allowance, yet the sole buffer stays.
    queue.push(frames(24000), 0.30);
    EXPECT_EQ(queue.count(), 1u);
}

TEST(BDPlaybackQueue, RendersAcrossBuffersAndPadsWithSilence)
{
    BDPlaybackQueue queue(floatFormat(2, true));
    // Filled with 9 so that silence has to be written; untouched memory would fail the checks.
    std::vector<float> device(512 * 2, 9.0f);
    AudioBufferList* list = platform::allocateAudioBufferList(1);
    // One interleaved buffer described by channels, byte size and data. The samples belong to the
    // vector, so freeing the list later releases just the list.
    list->mBuffers[0] = { 2, uint32_t(device.size() * 4), device.data() };

    queue.render(list, 512);
    EXPECT_EQ(device[1023], 0.0f); // empty queue: silence

    queue.push(frames(480, 1), 1.0);
    queue.push(frames(480, 1001), 1.0);
    queue.render(list, 512);
    // Frame 479 is the last of the first buffer (1 + 479). Frame 480 starts the second at 1001,
    // and frame 511 is its frame 31, hence 1032.
    EXPECT_EQ(device[479 * 2], 480.0f);
    EXPECT_EQ(device[480 * 2], 1001.0f);
    EXPECT_EQ(device[511 * 2 + 1], 1032.0f);
    EXPECT_EQ(queue.count(), 1u);
    // 512 - 480 = 32 frames were taken from the second buffer, and the used-up first one has left
    // the queue.
    EXPECT_EQ(queue.offsetInFirstBuffer(), 32u);

    // Clearing must also forget the offset of 32, or the next buffer would start at 5033.
    queue.clear();
    queue.push(frames(480, 5001), 1.0);
    queue.render(list, 512);
    EXPECT_EQ(device[0], 5001.0f); // after a flush the next buffer plays from its start
    EXPECT_EQ(device[480 * 2], 0.0f);
    std::free(list);
}

class BDOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running.
        if (!soundServerAvailable())
            GTEST_SKIP() << "no sound server";
    }
    SharedPool pool;
};

TEST_F(BDOutputTest, ListsDevicesAndStartsDisabled)
{
    auto devices = createOutputDeviceArray();
    auto speaker = std::find_if(devices.begin(), devices.end(), [](auto& d) { return d->identifier == "speaker"; });
    ASSERT_NE(speaker, devices.end());
    EXPECT_EQ((*speaker)->name, "Speaker");
    EXPECT_EQ(getDefaultOutputDevice()->identifier, "speaker");
    EXPECT_GE(getOutputLatency(speaker->get(), floatFormat(2)), 0.0);

    auto output = BDOutput::create(floatFormat(2, true));
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->outputEnabled());
    EXPECT_EQ(output->currentOutput()->identifier, "speaker");
    // While the output is disabled a pushed buffer is not queued, so the latency is that of the
    // hardware alone.
    output->pushOutputBuffer(frames(480));
    EXPECT_EQ(output->queuedBuffersCount(), 0u);
    EXPECT_EQ(output->currentLatency(), output->outputHardwareLatency());

    auto unplayable = floatFormat(2);
    // The other fields still describe 32-bit float, so 24 bits contradict them.
    unplayable.mBitsPerChannel = 24;
    EXPECT_FALSE(BDOutput::create(unplayable));
}

TEST_F(BDOutputTest, QueueIsBoundedWhileTheDevicePlays)
{
    auto output = BDOutput::create(floatFormat(2, true));
    ASSERT_TRUE(output);
    output->setOutputHardwareLatency(0.05);
    output->setOutputEnabled(true);
    for (int i = 0; i < 100; ++i)
        output->pushOutputBuffer(frames(480));
    // 100 buffers are 1 s of audio. A total of 0.35 s less 0.05 s of hardware latency leaves 0.30
    // s, or 30 buffers.
    EXPECT_LE(output->queuedBuffersCount(), 30u);
    EXPECT_LE(output->currentLatency(), 0.35 + 1e-9);
    // The device drains the queue; disabling empties it.
    EXPECT_TRUE(waitUntil([&] { return output->queuedBuffersCount() < 25; }));
    output->setOutputEnabled(false);
    EXPECT_EQ(output->queuedBuffersCount(), 0u);
}

TEST_F(BDOutputTest, SwitchingAndUnplugTheCurrentDevice)
{
    // The process id in the name keeps test runs on the same server apart.
    ExtraSink extra("blendora_extra_" + std::to_string(getpid()));
    auto output = BDOutput::create(floatFormat(2));
    ASSERT_TRUE(output);
    std::atomic<int> current { 0 }, available { 0 }, defaults { 0 };
    auto t1 = output->addObserver("currentOutput", {}, [&](auto&) { ++current; });
    auto t2 = output->addObserver("availableOutputs", {}, [&](auto&) { ++available; });
    auto t3 = output->addObserver("defaultOutput", {}, [&](auto&) { ++defaults; });
    // Both spellings are separate keys feeding one counter, so it stays 0 only if neither is
    // posted.
    auto t4 = output->addObserver("defualtOutput", {}, [&](auto&) { ++defaults; });

    ASSERT_TRUE(waitUntil([&] {
        for (auto& d : output->availableOutputs())
            if (d->identifier == extra.name)
                return true;
        return false;
    }));
    std::shared_ptr<BDOutputDeviceInfo> target;
    for (auto& d : output->availableOutputs())
        if (d->identifier == extra.name)
            target = d;
    // The copy is a different object with the same device number, which shows that pointers are
    // not what is compared.
    output->setCurrentOutput(std::make_shared<BDOutputDeviceInfo>(*output->currentOutput()));
    EXPECT_EQ(current, 0); // same device number: nothing
    output->setCurrentOutput(target);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(output->currentOutput()->identifier, extra.name);
    // Asks the sound server itself, so the switch is confirmed outside the library's own state.
    EXPECT_NE(runCommand("pactl list short sink-inputs").find(std::to_string(target->deviceID)), std::string::npos);

    // Plugging in the extra device may already have raised this counter, so the unplug is measured
    // against a snapshot.
    const int availableBefore = available;
    extra.unplug();
    ASSERT_TRUE(waitUntil([&] { return output->currentOutput()->identifier == "speaker"; }));
    // One notice came from the explicit switch and one from the fallback to the speaker. The
    // default was the speaker throughout, so it has no notice.
    EXPECT_EQ(current, 2);
    EXPECT_GT(available, availableBefore);
    EXPECT_EQ(defaults, 0);
}
