// The engine against the test environment's sound server: the pipe source "microphone", and a null
// sink of each test's own, whose monitor tells what was heard (the shared "speaker" also carries
// the sound of tests running beside it).
#include "KalvoCompanion/audio/AudioDevice.h"
#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/audio/PulseAudioGraph.h"
#include "testing/CoroutineRunner.h"
#include "testing/PulseTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using kalvo::AudioEngine;
using kalvo::live::EventMetadata;
using testing_support::bestMatch;
using testing_support::MonitorRecorder;
using testing_support::rms;
using testing_support::runTask;
using testing_support::spokenText;
using testing_support::waitUntil;

namespace {

class AudioEnginePulseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Before the first connection: the sound server's client reads it as the default sink.
        qputenv("PULSE_SINK", QByteArray::fromStdString(sink.name));
        context = platform::sharedPulseContext();
        if (!context)
            GTEST_SKIP() << "no sound server";
        engine = std::make_unique<AudioEngine>(
            [] { return std::make_unique<kalvo::PulseAudioGraph>(); }, []() -> QCoro::Task<bool> { co_return true; });
        engine->onStartPlaying = [this] { ++starts; };
        engine->onFinishPlaying = [this] { ++finishes; };
    }
    void TearDown() override
    {
        if (engine)
            engine->teardown();
        engine.reset();
    }
    void setUpAndStart()
    {
        runTask(engine->setUp());
        const auto error = engine->start();
        ASSERT_FALSE(error) << error->description().toStdString();
    }

    QString monitorName() const { return QString::fromStdString(sink.name + ".monitor"); }

    testing_support::ExtraSink sink { "enginetest" + std::to_string(::getpid()) };
    std::shared_ptr<platform::PulseContext> context;
    std::unique_ptr<AudioEngine> engine;
    int starts = 0;
    int finishes = 0;
};

std::shared_ptr<const platform::PcmBuffer> noise(double seconds, unsigned seed)
{
    auto buffer = std::make_shared<platform::PcmBuffer>(kalvo::playerAudioFormat(), int(24000 * seconds));
    buffer->setFrameLength(buffer->frameCapacity());
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> amplitude(-0.3f, 0.3f);
    // Smoothed, so that the sink's resampling (to 44.1 or 48 kHz and back) keeps its shape.
    float previous = 0;
    for (int i = 0; i < buffer->frameLength(); ++i)
        buffer->floatData()[i] = previous = 0.5f * previous + amplitude(random);
    return buffer;
}

} // namespace

TEST_F(AudioEnginePulseTest, SpeechInTheMicrophoneReachesTheTapInBlocksOfTwoHundredMilliseconds)
{
    const QByteArray fifo = qgetenv("KALVO_TEST_MICROPHONE_FIFO");
    if (fifo.isEmpty())
        GTEST_SKIP() << "no microphone pipe";
    const auto speech = spokenText(QStringLiteral("Hello, this is the microphone speaking to the companion."), 48000);
    ASSERT_TRUE(speech) << "espeak-ng";

    std::mutex mutex;
    std::vector<int> lengths;
    double loudest = 0;
    setUpAndStart();
    engine->setInputTap([&](platform::PcmBuffer& block, const kalvo::AudioTime& time) {
        std::lock_guard lock(mutex);
        lengths.push_back(block.frameLength());
        loudest = std::max(loudest, rms(block.floatSamples(), 0, size_t(block.frameLength())));
        EXPECT_EQ(time.sampleRateHz, 48000);
    });

    std::atomic<bool> stop { false };
    std::thread writer([&] {
        const int fd = ::open(fifo.constData(), O_WRONLY);
        if (fd < 0)
            return;
        const QByteArray bytes = speech->bytes();
        const QByteArray silence(9600 * 2, '\0');
        while (!stop) {
            // Speech, then a little silence, at about real time.
            for (qsizetype at = 0; at < bytes.size() && !stop; at += 9600) {
                const auto chunk = bytes.mid(at, 9600);
                if (::write(fd, chunk.constData(), size_t(chunk.size())) < 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(95));
            }
            if (::write(fd, silence.constData(), size_t(silence.size())) < 0)
                break;
        }
        ::close(fd);
    });
    const bool heard = waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return lengths.size() >= 10 && loudest > 0.01;
        },
        std::chrono::seconds(20));
    stop = true;
    writer.join();
    engine->reset();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(heard) << lengths.size() << " blocks, loudest " << loudest;
    for (int length : lengths)
        EXPECT_EQ(length, 9600);
}

TEST_F(AudioEnginePulseTest, ChunksAreHeardInOrderAndAddUpExactly)
{
    MonitorRecorder monitor(context, monitorName());
    ASSERT_TRUE(monitor.isValid());
    setUpAndStart();
    engine->currentResponseIdentifier = "resp";
    const std::vector chunks { noise(0.5, 1), noise(0.5, 2), noise(0.5, 3) };
    for (const auto& chunk : chunks)
        engine->scheduleAudioBuffer(chunk, EventMetadata { "resp", "item", false });
    EXPECT_TRUE(engine->isPlaying.value());
    ASSERT_TRUE(waitUntil([&] { return finishes == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(starts, 1);
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 1.5);
    EXPECT_FALSE(engine->isPlaying.value());

    // The monitor goes on a little past the end, so that it holds the last chunk whole.
    const size_t atTheEnd = monitor.size();
    ASSERT_TRUE(waitUntil([&] { return monitor.size() >= atTheEnd + 24000 / 5; }, std::chrono::seconds(10)));
    // Each chunk's last 480 samples are followed at once by the next chunk's first 480: no gap and
    // no overlap where they meet. Compared at the joins only, since a recorder on a busy machine
    // can lose a stretch of the monitor elsewhere (the output itself has no hole).
    const auto heard = monitor.samples();
    const auto where = [&](const float* samples, const char* what) {
        const auto [offset, score] = bestMatch(heard, std::vector<float>(samples, samples + 480));
        EXPECT_GT(score, 0.6) << what << ": unrelated noise scores near 0";
        return double(offset);
    };
    std::vector<double> heads;
    for (size_t k = 0; k < chunks.size(); ++k)
        heads.push_back(where(chunks[k]->floatData(), "head"));
    EXPECT_LT(heads[0], heads[1]);
    EXPECT_LT(heads[1], heads[2]);
    for (size_t k = 0; k + 1 < chunks.size(); ++k) {
        const double tail = where(chunks[k]->floatData() + chunks[k]->frameLength() - 480, "tail");
        EXPECT_NEAR(heads[k + 1] - tail, 480, 1) << "join " << k;
    }
}

TEST_F(AudioEnginePulseTest, RestartPlayerSilencesTheSpeakerAndFinishesOnce)
{
    MonitorRecorder monitor(context, monitorName());
    ASSERT_TRUE(monitor.isValid());
    setUpAndStart();
    engine->currentResponseIdentifier = "resp";
    engine->scheduleAudioBuffer(noise(2.0, 4), EventMetadata { "resp", std::nullopt, false });
    engine->scheduleAudioBuffer(noise(2.0, 5), EventMetadata { "resp", std::nullopt, false });
    // Wait until the answer is audible.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto heard = monitor.samples();
            return heard.size() > 2400 && rms(heard, heard.size() - 2400, heard.size()) > 0.05;
        },
        std::chrono::seconds(10)));
    runTask(engine->restartPlayer());
    const size_t stoppedAt = monitor.size();
    EXPECT_EQ(finishes, 1);
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 0);
    EXPECT_FALSE(engine->currentResponseIdentifier);

    // Six tenths of a second as heard on the monitor: what the device held, then silence.
    ASSERT_TRUE(waitUntil([&] { return monitor.size() >= stoppedAt + 24000 * 6 / 10; }, std::chrono::seconds(10)));
    const auto heard = monitor.samples();
    // Whatever the device still held plays out; after that the speaker is silent.
    EXPECT_LT(rms(heard, stoppedAt + 24000 / 5, heard.size()), 1e-3);
    EXPECT_EQ(finishes, 1);

    // The next answer plays on the same timeline and is counted as it is heard.
    engine->currentResponseIdentifier = "next";
    engine->currentItemPlayedDuration.set(0);
    engine->scheduleAudioBuffer(noise(0.5, 6), EventMetadata { "next", std::nullopt, false });
    ASSERT_TRUE(waitUntil([&] { return finishes == 2; }, std::chrono::seconds(10)));
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 0.5);
    EXPECT_GT(rms(monitor.samples(), stoppedAt + 24000, monitor.size()), 0.01) << "it was played";
}
