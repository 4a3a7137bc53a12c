/*
 * Runs the PulseAudio device module against a real sound server, with Transport standing where
 * WebRTC's audio engine would be. For playout, the module pulls a tone from Transport and a
 * recorder on the server's monitor checks that it can be heard. For recording, a thread writes a
 * tone into a named pipe behind the microphone and Transport notes the blocks that come back. Both
 * tests register the callback before starting audio and remove it after stopping.
 */
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/PulseAudioDeviceModule.h"
#include "testing/CoroutineRunner.h"
#include "testing/PulseTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;

// Plays a 440 Hz tone and records what the device module captures.
struct Transport : webrtc::AudioTransport {
    int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytesPerSample, size_t channels,
        uint32_t rate, uint32_t delayMs, int32_t, uint32_t, bool, uint32_t& newLevel) override
    {
        newLevel = 0;
        std::lock_guard lock(mutex);
        recordedBlocks.push_back({ frames, bytesPerSample, channels, rate });
        lastDelayMs = delayMs;
        const auto* data = static_cast<const int16_t*>(samples);
        // One sample per frame is read, which suits the mono blocks the recording test insists on.
        // Widening to int before abs() matters for -32768, whose positive value does not fit 16
        // bits.
        for (size_t i = 0; i < frames; ++i)
            recordedPeak = std::max(recordedPeak, std::abs(int(data[i])));
        return 0;
    }
    // Writes one mono sample per frame. `phase` runs on between requests, so the tone has no
    // jumps, and dividing by the requested rate keeps it at 440 Hz.
    int32_t NeedMorePlayData(size_t frames, size_t, size_t, uint32_t rate, void* samples, size_t& produced,
        int64_t* elapsed, int64_t* ntp) override
    {
        auto* out = static_cast<int16_t*>(samples);
        for (size_t i = 0; i < frames; ++i, ++phase)
            out[i] = int16_t(12000 * std::sin(2 * std::numbers::pi * 440 * double(phase) / rate));
        produced = frames;
        *elapsed = -1;
        *ntp = -1;
        playRequests.fetch_add(1);
        // 480 frames are 10 ms at 48 kHz. Other sizes are only counted here, and the test judges
        // the count on its own thread.
        if (frames != 480)
            wrongSizes.fetch_add(1);
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override { }

    struct Block {
        size_t frames, bytesPerSample, channels;
        uint32_t rate;
    };
    // Guards the recorded blocks, the delay and the peak. The two atomics further down are polled
    // without it.
    std::mutex mutex;
    std::vector<Block> recordedBlocks;
    uint32_t lastDelayMs = 0;
    int recordedPeak = 0;
    uint64_t phase = 0;
    std::atomic<int> playRequests { 0 };
    std::atomic<int> wrongSizes { 0 };
};

TEST(PulseAudioDeviceModule, PlaysTenMillisecondBlocksOnTheSpeaker)
{
    auto context = platform::sharedPulseContext();
    ASSERT_TRUE(context) << "no sound server";
    testing_support::MonitorRecorder monitor(context);
    ASSERT_TRUE(monitor.isValid());
    Transport transport;
    auto adm = PulseAudioDeviceModule::create();
    ASSERT_EQ(adm->Init(), 0);
    adm->RegisterAudioCallback(&transport);
    ASSERT_EQ(adm->InitPlayout(), 0);
    ASSERT_EQ(adm->StartPlayout(), 0);
    EXPECT_TRUE(adm->Playing());
    ASSERT_TRUE(waitUntil([&] { return transport.playRequests.load() > 100; }));
    // The level is taken from the last 9600 samples while more than 12000 new ones are awaited, so
    // the quiet start cannot lower it. A sine of 12000 out of 32768 has an RMS of about 0.26 of
    // full scale, which leaves room above 0.15.
    const size_t before = monitor.size();
    ASSERT_TRUE(waitUntil([&] { return monitor.size() > before + 12000; }));
    const auto heard = monitor.samples();
    EXPECT_GT(testing_support::rms(heard, heard.size() - 9600, heard.size()), 0.15);
    EXPECT_EQ(transport.wrongSizes.load(), 0);
    adm->StopPlayout();
    EXPECT_FALSE(adm->Playing());
    const int requests = transport.playRequests.load();
    // Ten blocks' time without a request: nothing marks a request that does not come.
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(transport.playRequests.load(), requests) << "no playout after the stop";
    adm->RegisterAudioCallback(nullptr);
    adm->Terminate();
}

TEST(PulseAudioDeviceModule, RecordsTheMicrophoneInTenMillisecondBlocks)
{
    const QByteArray fifo = qgetenv("KALVO_TEST_MICROPHONE_FIFO");
    if (fifo.isEmpty())
        GTEST_SKIP() << "no microphone pipe";
    Transport transport;
    auto adm = PulseAudioDeviceModule::create();
    ASSERT_EQ(adm->Init(), 0);
    adm->RegisterAudioCallback(&transport);
    ASSERT_EQ(adm->InitRecording(), 0);
    ASSERT_EQ(adm->StartRecording(), 0);

    std::atomic<bool> stop { false };
    // Opening a pipe for writing blocks until a reader has it open, so this runs on its own thread
    // and after recording has started.
    std::thread writer([&] {
        const int fd = ::open(fifo.constData(), O_WRONLY);
        if (fd < 0)
            return;
        // 4800 samples are 100 ms and hold exactly 44 periods of 440 Hz, so writing the same block
        // again continues the wave. The pause of 95 ms is a little shorter than the sound written,
        // which keeps the pipe from running dry.
        std::vector<int16_t> tone(4800);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = int16_t(16000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
        while (!stop) {
            if (::write(fd, tone.data(), tone.size() * 2) < 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(95));
        }
        ::close(fd);
    });
    // Waits for half of the written amplitude and for more than half a second of blocks. The
    // result is kept and asserted only after the writer is joined: returning earlier would destroy
    // a running std::thread and end the process.
    const bool loud = waitUntil([&] {
        std::lock_guard lock(transport.mutex);
        return transport.recordedPeak > 8000 && transport.recordedBlocks.size() > 50;
    });
    stop = true;
    writer.join();
    adm->StopRecording();
    adm->RegisterAudioCallback(nullptr);
    adm->Terminate();
    ASSERT_TRUE(loud);
    std::lock_guard lock(transport.mutex);
    for (const auto& block : transport.recordedBlocks) {
        EXPECT_EQ(block.frames, 480u);
        EXPECT_EQ(block.bytesPerSample, 2u);
        EXPECT_EQ(block.channels, 1u);
        EXPECT_EQ(block.rate, 48000u);
    }
}

} // namespace
} // namespace kalvo
