#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"
#include "testing/PulseTestSupport.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

using platform::PulseContext;
using platform::PulseStream;

namespace {

std::shared_ptr<PulseContext> connectOrSkip()
{
    auto connected = PulseContext::connect("platform_audio_tests");
    return connected ? connected.value() : nullptr;
}

// Collects what a record stream hears.
struct Recorder {
    std::mutex mutex;
    std::vector<float> samples;
    void append(const void* input, size_t frames)
    {
        std::lock_guard lock(mutex);
        const auto* data = static_cast<const float*>(input);
        if (data)
            samples.insert(samples.end(), data, data + frames);
        else
            samples.insert(samples.end(), frames, 0.f);
    }
    std::vector<float> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(samples, {});
    }
    size_t size()
    {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

double rms(const std::vector<float>& samples, size_t from, size_t to)
{
    double sum = 0;
    to = std::min(to, samples.size());
    for (size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// Polls `condition` for up to `ms`: the streams run on the context's own loop thread.
bool waitFor(const std::function<bool()>& condition, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

TEST(PulseContext, ListsTheTestSpeakerAndMicrophone)
{
    auto context = connectOrSkip();
    if (!context)
        GTEST_SKIP() << "no sound server";
    const auto info = context->serverInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->defaultSinkName, "speaker");
    EXPECT_EQ(info->defaultSourceName, "microphone");
    bool monitorFound = false;
    for (const auto& source : context->sources())
        if (source.name == "speaker.monitor")
            monitorFound = source.isMonitor;
    EXPECT_TRUE(monitorFound);
    bool speakerFound = false;
    for (const auto& sink : context->sinks())
        if (sink.name == "speaker")
            speakerFound = sink.description == "Speaker";
    EXPECT_TRUE(speakerFound);

    // One device by its name, of the kind asked for.
    using Kind = platform::PulseDeviceInfo::Kind;
    const auto speaker = context->device(Kind::sink, "speaker");
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->description, "Speaker");
    EXPECT_GT(speaker->latencyUsec, 0u);
    const auto monitor = context->device(Kind::source, "speaker.monitor");
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->isMonitor);
    EXPECT_FALSE(context->device(Kind::source, "speaker"));
    EXPECT_FALSE(context->device(Kind::sink, "no_such_sink"));

    // Microphones are the sources that are not a sink's monitor.
    std::vector<std::string> microphones;
    for (const auto& source : context->microphones())
        microphones.push_back(source.name);
    EXPECT_EQ(microphones, std::vector<std::string> { "microphone" });
}

TEST(PulseContext, DroppingAnEventTokenWaitsForItsRunningHandlerAndEndsIt)
{
    auto context = connectOrSkip();
    if (!context)
        GTEST_SKIP() << "no sound server";
    using Facility = PulseContext::EventFacility;
    using Type = PulseContext::EventType;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<bool> tokenGone { false };
    std::atomic<int> callsAfterDrop { 0 };
    std::optional<bool> goneWhileRunning;
    auto token = context->addEventHandler([&](Facility facility, Type type, uint32_t) {
        if (tokenGone)
            ++callsAfterDrop;
        if (facility != Facility::sink || type != Type::added)
            return;
        std::unique_lock lock(mutex);
        if (std::exchange(entered, true))
            return;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        goneWhileRunning = tokenGone.load();
    });
    // Whatever happens below, the handler does not hold the loop thread forever.
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    struct Releaser {
        std::function<void()> run;
        ~Releaser() { run(); }
    } releaser { release };

    // Plugging a sink in runs the handler, which holds on until released.
    testing_support::ExtraSink extra("token_test_" + std::to_string(getpid()));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    std::thread dropper([&] {
        token.reset();
        tokenGone = true;
    });
    // A token that does not wait for its handler is gone at once; give it the time to show.
    for (int i = 0; i < 50 && !tokenGone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release();
    dropper.join();
    EXPECT_EQ(goneWhileRunning, std::optional(false)) << "the token went while its handler ran";

    // Unplugging raises more events: a second handler hears them, the dropped one does not.
    std::atomic<bool> removed { false };
    auto witness = context->addEventHandler([&](Facility facility, Type type, uint32_t) {
        if (facility == Facility::sink && type == Type::removed)
            removed = true;
    });
    extra.unplug();
    for (int i = 0; i < 1000 && !removed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(removed);
    EXPECT_EQ(callsAfterDrop, 0);
}

TEST(PulseStream, PlayedToneComesBackFromTheMonitorAndFlushSilencesIt)
{
    auto context = connectOrSkip();
    if (!context)
        GTEST_SKIP() << "no sound server";
    Recorder recorder;
    PulseStream::Options recordOptions;
    recordOptions.direction = PulseStream::Direction::record;
    recordOptions.sampleRateHz = 24000;
    recordOptions.bufferMs = 10;
    recordOptions.deviceName = "speaker.monitor";
    auto record = PulseStream::create(
        context, recordOptions, nullptr, [&](const void* data, size_t frames) { recorder.append(data, frames); });
    ASSERT_TRUE(record) << record.error().message;

    std::atomic<bool> playing { true };
    uint64_t phase = 0;
    PulseStream::Options playOptions;
    playOptions.sampleRateHz = 24000;
    auto play = PulseStream::create(
        context, playOptions,
        [&](void* output, size_t frames) {
            auto* out = static_cast<float*>(output);
            for (size_t i = 0; i < frames; ++i, ++phase)
                out[i] = playing ? float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(phase) / 24000)) : 0.f;
        },
        nullptr);
    ASSERT_TRUE(play) << play.error().message;

    record.value()->setCorked(false);
    play.value()->setCorked(false);
    // An idle null sink may take a second to pick up a low-latency stream.
    ASSERT_TRUE(waitFor([&] { return play.value()->writtenFrames() >= 24000u; }));
    auto heardAtLeast = [&](uint64_t frame) {
        const auto heard = play.value()->heardFrame();
        return heard && *heard >= frame;
    };
    ASSERT_TRUE(waitFor([&] { return heardAtLeast(1); }));
    const auto heard = play.value()->heardFrame();
    ASSERT_TRUE(heard);
    EXPECT_LE(*heard, play.value()->writtenFrames());

    // 200 ms of the monitor while the tone plays.
    recorder.take();
    ASSERT_TRUE(waitFor([&] { return recorder.size() >= 4800; }));
    const auto tone = recorder.take();
    EXPECT_NEAR(rms(tone, 0, tone.size()), 0.5 / std::sqrt(2.0), 0.05);

    // The flush moves the write position back to what is played, at most what had been written:
    // once 100 ms past that has been heard, only what was written since (silence) reaches the
    // monitor.
    playing = false;
    const uint64_t writtenBeforeFlush = play.value()->writtenFrames();
    play.value()->flush();
    ASSERT_TRUE(waitFor([&] { return heardAtLeast(writtenBeforeFlush + 2400); }));
    recorder.take();
    ASSERT_TRUE(waitFor([&] { return recorder.size() >= 4800; }));
    const auto after = recorder.take();
    ASSERT_GT(after.size(), 2400u);
    EXPECT_LT(rms(after, 0, after.size()), 1e-3);
    // The timeline keeps going after the flush: what is written stays ahead of what is heard.
    ASSERT_TRUE(waitFor([&] { return heardAtLeast(writtenBeforeFlush + 4800); }));
    EXPECT_LE(*play.value()->heardFrame(), play.value()->writtenFrames());
}
