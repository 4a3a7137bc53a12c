#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

using platform::PulseContext;
using platform::PulseStream;

namespace {

std::shared_ptr<PulseContext> connectOrSkip()
{
    auto connected = PulseContext::connect(QStringLiteral("platform_audio_tests"));
    return connected ? connected.value() : nullptr;
}

// Collects what a record stream hears.
struct Recorder {
    std::mutex mutex;
    std::vector<float> samples;
    void append(const float* data, size_t frames)
    {
        std::lock_guard lock(mutex);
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
};

double rms(const std::vector<float>& samples, size_t from, size_t to)
{
    double sum = 0;
    to = std::min(to, samples.size());
    for (size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

void waitMs(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QThread::msleep(5);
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
    recordOptions.deviceName = QStringLiteral("speaker.monitor");
    auto record = PulseStream::create(
        context, recordOptions, nullptr, [&](const float* data, size_t frames) { recorder.append(data, frames); });
    ASSERT_TRUE(record) << record.error().description().toStdString();

    std::atomic<bool> playing { true };
    uint64_t phase = 0;
    PulseStream::Options playOptions;
    playOptions.sampleRateHz = 24000;
    auto play = PulseStream::create(
        context, playOptions,
        [&](float* out, size_t frames) {
            for (size_t i = 0; i < frames; ++i, ++phase)
                out[i] = playing ? float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(phase) / 24000)) : 0.f;
        },
        nullptr);
    ASSERT_TRUE(play) << play.error().description().toStdString();

    record.value()->setCorked(false);
    play.value()->setCorked(false);
    // An idle null sink may take a second to pick up a low-latency stream.
    QElapsedTimer started;
    started.start();
    while (play.value()->writtenFrames() < 24000u && started.elapsed() < 5000)
        waitMs(10);
    ASSERT_GE(play.value()->writtenFrames(), 24000u);
    waitMs(100);
    const auto heard = play.value()->heardFrame();
    ASSERT_TRUE(heard);
    EXPECT_LE(*heard, play.value()->writtenFrames());
    EXPECT_GT(*heard, 0u);

    recorder.take();
    waitMs(200);
    const auto tone = recorder.take();
    EXPECT_NEAR(rms(tone, 0, tone.size()), 0.5 / std::sqrt(2.0), 0.05);

    playing = false;
    play.value()->flush();
    waitMs(150);
    recorder.take();
    waitMs(200);
    const auto after = recorder.take();
    ASSERT_GT(after.size(), 2400u);
    EXPECT_LT(rms(after, 0, after.size()), 1e-3);
    // The timeline keeps going after the flush: what is written stays ahead of what is heard.
    waitMs(100);
    EXPECT_LE(*play.value()->heardFrame(), play.value()->writtenFrames());
}
