/*
 * Drives the avatar player, and the buffer, clock and model choice it rests on, with a clock that
 * moves only when a test advances it. A fixture writes a small cache of frames, starts a player on
 * it and collects what the player reports through its callbacks. A test then appends audio,
 * advances the clock by 40 ms ticks and reads the records. Where the moment a lip-synced frame is
 * done matters, the model session is wrapped in a gate that holds runs until the test opens it.
 * While the gate is closed a test waits with state(), since settle() waits for the held frame as
 * well.
 */
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/avatar/FrameClock.h"
#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "KalvoCompanion/avatar/SpeechBuffer.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "platform/core/ManualClock.h"
#include "testing/TempDir.h"

#include <QImageReader>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace kalvo;
using namespace std::chrono_literals;
using Kind = PlayerPresentation::Kind;

namespace {

// Collects log lines from every thread while alive.
class LogCapture {
public:
    // One capture at a time: a second would take over current(), and its end would leave the first
    // collecting nothing. While it lives, the previous handler is not called, so the messages go
    // to the capture instead of the usual output.
    LogCapture()
    {
        std::lock_guard lock(mutex());
        current() = this;
        // Qt takes a plain function pointer here, so the lambda can capture nothing and finds its
        // object through the static current().
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            std::lock_guard lock(mutex());
            if (current())
                current()->m_text += message + '\n';
        });
    }
    ~LogCapture()
    {
        // The handler goes back first, then current() is cleared under the lock. A thread already
        // inside the lambda either finishes its append before that or finds null; it does not
        // write to a capture that is gone.
        qInstallMessageHandler(m_previous);
        std::lock_guard lock(mutex());
        current() = nullptr;
    }
    QString text() const
    {
        // Returns a copy, as other threads may append to the text right after the lock is
        // released.
        std::lock_guard lock(mutex());
        return m_text;
    }
    // Counts occurrences of the text, not lines: a part found twice in one message counts twice.
    int count(const QString& part) const { return int(text().count(part)); }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    QtMessageHandler m_previous = nullptr;
    QString m_text;
};

// Gives a new store on each call, so a session that two calls have in common is shared by
// something other than the store object.
platform::ml::ModelStore tinyModels()
{
    return platform::ml::ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" });
}

// Runs the real tiny model once the test opens its gate, so a test decides when a frame is late.
class GatedSession : public platform::ml::InferenceSession {
public:
    explicit GatedSession(std::shared_ptr<platform::ml::InferenceSession> inner)
        : m_inner(std::move(inner))
    {
    }
    const std::vector<platform::ml::TensorDesc>& inputs() const override { return m_inner->inputs(); }
    const std::vector<platform::ml::TensorDesc>& outputs() const override { return m_inner->outputs(); }
    std::string_view backendName() const override { return "gated"; }
    // Notes the run and its mel window before it waits, so waitEntered() and mels() already tell
    // of a frame that is still held. Once the gate is open, later runs pass straight through.
    platform::Result<void> run(std::span<const platform::ml::Tensor> in, std::span<platform::ml::Tensor> out) override
    {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        for (const auto& tensor : in)
            if (tensor.name == "mels")
                m_mels.emplace_back(tensor.data.begin(), tensor.data.end());
        // notify_all, because the test in waitEntered() and the inference thread below wait on the
        // same condition variable.
        m_gate.notify_all();
        m_gate.wait(lock, [&] { return m_open; });
        // Released before the real model runs, so that mels() and open() need not wait for an
        // inference.
        lock.unlock();
        return m_inner->run(in, out);
    }
    // Until the first frame is being made.
    void waitEntered()
    {
        std::unique_lock lock(m_mutex);
        m_gate.wait(lock, [&] { return m_entered > 0; });
    }
    void open()
    {
        {
            // Set under the lock: otherwise a run between testing m_open and falling asleep could
            // miss the notification and stay held.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_gate.notify_all();
    }

    // The mel windows of the frames made, in order.
    std::vector<std::vector<float>> mels()
    {
        std::lock_guard lock(m_mutex);
        return m_mels;
    }

private:
    std::shared_ptr<platform::ml::InferenceSession> m_inner;
    std::vector<std::vector<float>> m_mels;
    std::mutex m_mutex;
    std::condition_variable m_gate;
    bool m_open = false;
    // Not counted down again, so waitEntered() waits for a session's first run and returns at once
    // after it.
    int m_entered = 0;
};

// Holds the player and what its callbacks report. What the callbacks write is guarded by mutex or
// atomic, so that a test can read it while the player is at work on its own threads.
class AvatarPlayerTest : public testing_support::TempDirTest {
protected:
    // Five frames in the folder that material() later reads its wav2lip data from, which is why
    // that method works only after this one.
    void SetUp() override { urls = testing_support::writeLipSyncCache(path("cache"), 5); }
    void TearDown() override
    {
        // A run held in the gate returns only once it is open, and a test that ended early on a
        // failed ASSERT may have left it closed.
        if (gate)
            gate->open();
        // Ended here and not by the fixture's destructor: members go in reverse order, so mutex
        // and records would be gone before the player whose callbacks use them.
        player.reset();
    }

    void makePlayer(int64_t aheadLimit = SpeechBuffer::defaultAheadLimit)
    {
        AvatarPlayer::Options options;
        options.clock = clock;
        options.aheadLimit = aheadLimit;
        options.present = [this](const QImage& image) {
            std::lock_guard lock(mutex);
            lastImage = image;
            ++presented;
        };
        options.runStarted = [this](const RunStartTrace& trace) {
            std::lock_guard lock(mutex);
            runStarts.push_back(trace);
        };
        // The size is copied into the callback, so a test sets targetSize before start(). A
        // default QSize is invalid and leaves the option unset.
        if (targetSize.isValid())
            options.targetSize = [size = targetSize] { return size; };
        options.observe = [this](const PlayerPresentation& p) {
            std::lock_guard lock(mutex);
            records.push_back(p);
        };
        options.playbackActivity = [this] { ++activity; };
        player = std::make_unique<AvatarPlayer>(options);
    }

    // Builds lip-sync material on the real tiny model. cropForFrame gives for each frame the index
    // of its crop, or -1 for none. With gated set, the session is wrapped and the wrapper is also
    // kept in gate, where each such call replaces the one before.
    std::shared_ptr<LipSyncMaterial> material(std::vector<int> cropForFrame = { 0, 1, 2, 3, 4 }, bool gated = false)
    {
        auto file = tinyModels().resolve(originalModelName);
        EXPECT_TRUE(file.ok());
        auto session = platform::ml::open(
            file.value(), platform::ml::SessionOptions { .backend = platform::ml::Backend::OpenCvDnn });
        EXPECT_TRUE(session.ok());
        std::shared_ptr<platform::ml::InferenceSession> shared = std::move(session.value());
        if (gated) {
            gate = std::make_shared<GatedSession>(shared);
            shared = gate;
        }
        auto inference = Wav2LipInference::create(path("cache/wav2lip"), shared, file.value().manifest, true);
        EXPECT_TRUE(inference.ok());
        auto m = std::make_shared<LipSyncMaterial>();
        m->folder = path("cache");
        m->inference = std::move(inference.value());
        m->crops.assign(5, QRectF(10.5, 20.4, 95.6, 96.4));
        m->cropForFrame = std::move(cropForFrame);
        return m;
    }

    // Frames shown, lip-sync ready, clock running, nothing recorded yet.
    void start(std::shared_ptr<LipSyncMaterial> lipSync = nullptr)
    {
        makePlayer();
        // Frames come before lip-sync: setFrames() drops the lip-sync material the player has, so
        // the other way round the player would stay idle.
        player->setFrames(urls, path("cache"));
        if (lipSync)
            player->setLipSync(lipSync);
        player->setPaused(false);
        player->settle();
        // Takes away the record of the first frame, so a test's list begins with its own actions.
        // The presented count is not reset; tests compare it with a value read earlier.
        clear();
    }

    void tick(int count = 1)
    {
        // One period at a time. Advancing by the whole span would give a single tick with the
        // other deadlines skipped, as the FrameClock test shows for 200 ms.
        for (int i = 0; i < count; ++i) {
            clock->advance(40ms);
            player->settle();
        }
    }
    void append(size_t samples)
    {
        player->appendAudio(testing_support::speechSamples(samples));
        // Waits for the frames being made too, so with a closed gate this would not return; the
        // gated tests call appendAudio() directly.
        player->settle();
    }
    // While the gate holds a frame, only the clock can be waited for.
    void tickClock(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            clock->advance(40ms);
            // Called for its wait, not for its answer: the clock's work for this tick is done when
            // it returns.
            player->state();
        }
    }
    void resume()
    {
        player->setPaused(false);
        player->settle();
    }
    // Empties the list as it hands it over, so each call sees what was recorded since the last
    // one.
    std::vector<PlayerPresentation> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(records, {});
    }
    void clear() { taken(); }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    QStringList urls;
    std::unique_ptr<AvatarPlayer> player;
    // Null unless material() was last asked for a gated session or a test has reset it; TearDown()
    // checks for that.
    std::shared_ptr<GatedSession> gate;
    std::mutex mutex;
    std::vector<PlayerPresentation> records;
    std::atomic<int> presented { 0 };
    QImage lastImage;
    std::vector<RunStartTrace> runStarts;
    QSize targetSize; // none: frames decoded whole
    std::atomic<int> activity { 0 };
};

} // namespace

// Positions count samples from the start of the speech, at 16000 a second, and do not shift when
// old samples are dropped. The append calls return how many samples did not fit.
TEST(SpeechBuffer, KeepsTwoSecondsBehindTheReadPositionAndDropsBeyond180Ahead)
{
    SpeechBuffer buffer;
    EXPECT_EQ(buffer.append(std::vector<float>(48000, 0.5f), 0), 0);
    // Two seconds are 32000 samples, so with the read position at 40000 the buffer now begins at
    // 8000.
    buffer.trim(40000);
    EXPECT_EQ(buffer.begin(), 8000);
    EXPECT_EQ(buffer.end(), 48000);
    // A position before the kept samples is moved up to their beginning; one past the end, like
    // 60000, is left as it is.
    EXPECT_EQ(buffer.clampBackward(1000), 8000);
    EXPECT_EQ(buffer.clampBackward(60000), 60000);
    std::vector<float> window(4800);
    // All or nothing: sample 7999 is already dropped, so the whole copy fails, while 8000 to 12799
    // is all there.
    EXPECT_FALSE(buffer.copy(7999, window));
    EXPECT_TRUE(buffer.copy(8000, window));
    EXPECT_EQ(buffer.available(47000), 1000);
    EXPECT_EQ(buffer.available(90000), 0);

    // 181 s at once from position 40000: 180 s beyond it fit.
    SpeechBuffer ahead;
    // 181 s offered, 180 s kept: the one second over, 16000 samples, is returned as dropped.
    EXPECT_EQ(ahead.appendZeros(181 * 16000, 0), 16000);
    EXPECT_EQ(ahead.end(), 180 * 16000);
    EXPECT_EQ(ahead.append(std::vector<float>(10, 1.0f), 0), 10);
    // The limit moves with the read position: 640 samples further on there is room for the ten
    // that were refused at position 0.
    EXPECT_EQ(ahead.append(std::vector<float>(10, 1.0f), 640), 0);
}

TEST(SpeechBuffer, AnHourOfCallAudioStaysWithinTheBound)
{
    // 182 s at 16000 samples of four bytes: 11,648,000 bytes.
    const size_t bound = size_t(SpeechBuffer::defaultBehindLimit + SpeechBuffer::defaultAheadLimit) * sizeof(float);
    const std::vector<float> block(1600, 0.25f);
    // Read in step with arrival, and never read at all (a player without lip-sync).
    for (const bool reading : { true, false }) {
        SCOPED_TRACE(reading);
        SpeechBuffer buffer;
        int64_t position = 0;
        // 36000 blocks of 0.1 s are an hour. Without reading, the 180 s ahead are full after 1800
        // blocks and the rest is dropped. With reading, append() itself must let go of what lies
        // behind the position, as nothing here calls trim().
        for (int i = 0; i < 36000; ++i) {
            buffer.append(block, position);
            if (reading)
                position += 1600;
        }
        // The memory held is checked as well as the length, since a container can keep far more
        // room than its samples need.
        EXPECT_LE(buffer.capacityBytes(), bound);
        EXPECT_LE(buffer.end() - buffer.begin(), SpeechBuffer::defaultBehindLimit + SpeechBuffer::defaultAheadLimit);
    }
}

TEST(FrameClock, MissedDeadlinesAreSkippedAndCountedNotRunBackToBack)
{
    auto clock = std::make_shared<platform::ManualClock>();
    FrameClock frameClock("test-clock", clock);
    std::atomic<int> ticks { 0 };
    // Starts at -1, so that a tick telling 0 skipped can be told from no tick at all.
    std::atomic<int64_t> toldSkipped { -1 };
    frameClock.runAndWait([&] {
        frameClock.startTicks(40ms, [&](int64_t skipped) {
            ++ticks;
            toldSkipped = skipped;
        });
    });
    clock->advance(39ms);
    // An empty job works as a barrier: a tick that is due has run by the time it returns, so the
    // counts below can be compared.
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 0);
    clock->advance(1ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(toldSkipped, 0);
    // 200 ms stalled: one tick now, four deadlines skipped, the cadence kept.
    clock->advance(200ms);
    frameClock.runAndWait([] {});
    // The last tick was at 40 ms and it is now 240 ms. Deadlines at 80, 120, 160 and 200 are
    // skipped, the one at 240 runs, and the next stays at 280.
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(frameClock.skippedTicks(), 4);
    EXPECT_EQ(toldSkipped, 4); // the tick that ends the stall knows what it stands for
    clock->advance(40ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(toldSkipped, 0);
    frameClock.runAndWait([&] { frameClock.stopTicks(); });
    clock->advance(400ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 3);
}

// With five frames the loop is eight ticks long, 1 2 3 4 3 2 1 0: were the ends shown twice, it
// would be ten and seem to stop at each turn.
TEST_F(AvatarPlayerTest, IdleLoopRunsBackAndForthShowingEachEndOnce)
{
    const struct {
        int frames;
        std::vector<int> shown; // after frame 0
    } cases[] = {
        { 1, { 0, 0, 0, 0, 0 } },
        { 2, { 1, 0, 1, 0, 1, 0 } },
        { 5, { 1, 2, 3, 4, 3, 2, 1, 0, 1, 2 } },
        { 0, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        makePlayer();
        player->setFrames(urls.mid(0, c.frames));
        player->setPaused(false);
        player->settle();
        std::vector<int> shown;
        for (const auto& record : taken()) {
            EXPECT_EQ(record.kind, Kind::first);
            EXPECT_EQ(record.frameIndex, 0);
        }
        // A single frame takes six ticks for its five records, as one of those ticks records
        // nothing.
        tick(int(c.shown.size()) + (c.frames == 1 ? 1 : 0));
        for (const auto& record : taken()) {
            EXPECT_EQ(record.kind, Kind::idle);
            shown.push_back(record.frameIndex);
        }
        EXPECT_EQ(shown, c.shown);
    }

    // Paused, nothing moves and resuming goes on from there; new frames restart at 0.
    player.reset();
    makePlayer();
    player->setFrames(urls);
    resume();
    tick(3);
    player->setPaused(true);
    // Pausing twice must do no more than pausing once: a single resume below sets the loop going
    // again.
    player->setPaused(true);
    player->settle();
    tick(5);
    clear();
    // The index is that of the next frame, not the one on screen: three ticks showed 1, 2 and 3,
    // and the five ticks while paused changed nothing. In the same way it is 1 below, once the new
    // frame 0 is shown.
    EXPECT_EQ(player->state().currentFrameIndex, 4);
    resume();
    tick(1);
    auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].frameIndex, 4);
    player->setFrames(urls.mid(0, 4));
    player->settle();
    records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Kind::first);
    EXPECT_EQ(player->state().currentFrameIndex, 1);
}

TEST_F(AvatarPlayerTest, SpeaksFromAFullWindowAndConsumes640SamplesPerFrame)
{
    const struct {
        size_t samples;
        Kind kind;
        int64_t pointer;
    } cases[] = { { 4799, Kind::idle, 0 }, { 4800, Kind::speaking, 640 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        start(material());
        const int before = presented;
        append(c.samples);
        // Only the idle case needs a tick. The first frame of a run is shown as soon as it is
        // made, so append() alone brings the speaking record.
        if (c.kind == Kind::idle)
            tick();
        const auto records = taken();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, c.kind);
        EXPECT_EQ(records[0].frameIndex, 1);
        EXPECT_EQ(player->state().bufferPtr, c.pointer);
        EXPECT_EQ(presented, before + 1);
    }
    // Every further full window speaks, in the loop's order, each 640 samples on.
    append(3 * 640);
    // The buffer now ends at 6720. Windows of 4800 from 640, 1280 and 1920 fit, the last one
    // exactly; the one from 2560 would need 7360, so the fourth tick is idle and the loop, past
    // its end at 4, shows 3.
    tick(4);
    const auto records = taken();
    ASSERT_EQ(records.size(), 4u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(records[size_t(k)].kind, Kind::speaking) << k;
        EXPECT_EQ(records[size_t(k)].frameIndex, 2 + k);
        EXPECT_EQ(records[size_t(k)].samplePosition, 640 * (k + 1));
    }
    EXPECT_EQ(records[3].kind, Kind::idle);
    EXPECT_EQ(records[3].frameIndex, 3);
    EXPECT_EQ(player->stats().lateFrames, 0);
    EXPECT_EQ(player->stats().discardedResults, 0); // shown frames are not counted as too late
}

TEST_F(AvatarPlayerTest, AStalledClockPassesTheSkippedTicksSamplesSoTheMouthKeepsUpWithTheVoice)
{
    start(material());
    append(4800 + 640 * 8);
    ASSERT_EQ(player->state().bufferPtr, 640); // the run's first frame, shown at once
    clear();
    // Five periods in one: four deadlines skipped, then one tick that speaks where the voice is.
    clock->advance(200ms);
    player->settle();
    const auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Kind::speaking);
    // The four skipped ticks take the pointer from 640 to 3200. The tick that runs speaks from
    // there and moves it on to 3840; its window ends at 8000, well within the 9920 samples
    // appended.
    EXPECT_EQ(records[0].samplePosition, 640 * 5);
    EXPECT_EQ(records[0].frameIndex, 2); // 2, 3, 4, 3 passed unseen
    EXPECT_EQ(player->state().bufferPtr, 640 * 6);
    EXPECT_EQ(player->stats().skippedTicks, 4);
    EXPECT_EQ(player->stats().lateFrames, 4);
}

TEST_F(AvatarPlayerTest, LipSyncedFramesAreMadeAtTheSizeIdleFramesAreShownAndEachRunStartIsTraced)
{
    // A view far smaller than the 200 x 150 frames: they are decoded at 60 x 45.
    targetSize = QSize(60, 40);
    start(material());
    append(4800 + 640);
    auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].kind, Kind::speaking);
    QImage idle;
    {
        // The same picture decoded without the player, to compare with: a run's first frame here
        // falls on frame 1. The scale is 60/200 = 0.3, which makes 150 rows into 45 and so covers
        // the 40 rows of the view.
        QImageReader reader(urls[1]);
        reader.setScaledSize(QSize(60, 45));
        idle = reader.read().convertToFormat(QImage::Format_RGB32);
    }
    // Held to the end of the test, so taken() and clear() cannot be called below: they lock the
    // same mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(lastImage.size(), QSize(60, 45));
    // The face rectangle (10.5, 20.4, 95.6, 96.4) scaled by 0.3 covers (3, 6, 29, 29).
    const QRect face(3, 6, 29, 29);
    double inside = 0;
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 60; ++x) {
            const QRgb a = lastImage.pixel(x, y), b = idle.pixel(x, y);
            const int d = std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            if (face.contains(x, y))
                inside += d;
            else
                ASSERT_EQ(d, 0) << x << "," << y;
        }
    EXPECT_GT(inside / (29 * 29), 10) << "no face drawn";

    // Each run's first frame is traced once, its steps in order.
    ASSERT_EQ(runStarts.size(), 1u);
    const auto& t = runStarts[0];
    EXPECT_EQ(t.samplePosition, 0);
    // Equal times are allowed, since two steps can fall on the same clock reading.
    EXPECT_LE(t.received, t.windowReady);
    EXPECT_LE(t.windowReady, t.queued);
    EXPECT_LE(t.queued, t.started);
    EXPECT_LE(t.started, t.finished);
    EXPECT_LE(t.finished, t.presented);
    EXPECT_GT(t.modelMs, 0);
}

TEST_F(AvatarPlayerTest, AudioBeforeLipSyncIsReadyLeavesTheIdleLoopAlone)
{
    start();
    // Twice a full window, so it is the absent lip-sync and not a lack of audio that keeps the
    // loop idle. The pointer stays at 0, as idle ticks consume no samples.
    append(9600);
    tick(2);
    for (const auto& record : taken())
        EXPECT_EQ(record.kind, Kind::idle);
    EXPECT_EQ(player->state().bufferPtr, 0);
}

TEST_F(AvatarPlayerTest, FramesWithoutACropDrawNothingButConsumeTheirSamples)
{
    const struct {
        const char* name;
        std::vector<int> cropForFrame;
    } cases[] = {
        { "the video's first three frames had no face", { -1, -1, -1, 0, 1 } },
        { "frames beyond the crop records", { 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(material(c.cropForFrame));
        // Frame 1 is next, and it has no crop in either case: its entry is -1, or the list ends
        // before it. Unlike a speaking first frame it is not recorded on arrival; the single
        // record comes from the tick.
        append(4800 + 640);
        const int before = presented;
        tick();
        auto records = taken();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, Kind::nothing);
        EXPECT_EQ(records[0].frameIndex, 1);
        EXPECT_EQ(player->state().bufferPtr, 640);
        EXPECT_EQ(presented, before);
    }
}

TEST_F(AvatarPlayerTest, PlayedDurationPullsThePointerBackIntoStepFromTwoFramesApart)
{
    const struct {
        double first; // puts the pointer on a frame
        // Seconds times 16000, and 640 samples to a frame: 0.92 s is 14720, frame 23. That is two
        // from frame 25, so the pointer jumps to 16000. 0.96 s is frame 24, one away, and stays.
        // 1.04 and 1.08 s are the same on the other side, frames 26 and 27.
        int64_t pointer;
        int64_t after; // after 1.0 s played (expected frame 25)
        bool logged;
    } cases[] = { { 0.92, 14720, 16000, true }, { 0.96, 15360, 15360, false }, { 1.04, 16640, 16640, false },
        { 1.08, 17280, 16000, true } };
    start(material());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Puts the pointer back to 0, so that the next played duration is far enough away to move
        // it to where the case wants it.
        player->stopSpeaking();
        player->playedDurationChanged(c.first);
        player->settle();
        EXPECT_EQ(player->state().bufferPtr, c.pointer);
        // Made after the first call, so that only what the second one logs is counted.
        LogCapture log;
        player->playedDurationChanged(1.0);
        player->settle();
        EXPECT_EQ(player->state().bufferPtr, c.after);
        EXPECT_EQ(player->state().speakingDuration, 1.0);
        const QString line
            = QString("Synchronized Wav2Lip player. Current frame: %1, expected frame: 25.").arg(c.pointer / 640);
        EXPECT_EQ(log.count(line), c.logged ? 1 : 0) << log.text().toStdString();
    }
    // Every value restarts the idle time-out.
    EXPECT_EQ(activity, 8);
    // Beyond the end of the samples: the pointer goes there and the ticks stay idle.
    player->playedDurationChanged(10.0);
    tick();
    EXPECT_EQ(player->state().bufferPtr, 160000);
    EXPECT_EQ(taken().back().kind, Kind::idle);
}

TEST_F(AvatarPlayerTest, ALateFrameIsSkippedItsSamplesConsumedAndItsResultDropped)
{
    const struct {
        const char* name;
        double secondsPerFrame; // the model's warm-up figure
        int heldTicks; // ticks the clock waits for the run's first frame
    } cases[] = {
        // The clock waits 100 ms for a run's first frame, then moves on without it.
        { "a frame within the wait", 0.0, 2 },
        // Waiting would only put the lips behind the voice.
        { "a frame slower than the wait", 0.2, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The figure is set before start() hands the material to the player.
        auto lipSync = material({ 0, 1, 2, 3, 4 }, true);
        lipSync->secondsPerFrame = c.secondsPerFrame;
        start(lipSync);
        player->appendAudio(testing_support::speechSamples(4800 + 640 * 4));
        gate->waitEntered();
        const int before = presented;
        // The held ticks come at 40 and 80 ms, within the 100 ms wait, and consume nothing. The
        // tick at 120 ms gives the frame up. At 0.2 s a frame there is no wait, so the first tick
        // already does so.
        tickClock(c.heldTicks);
        EXPECT_TRUE(taken().empty());
        EXPECT_EQ(player->state().bufferPtr, 0);
        tickClock();
        auto records = taken();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, Kind::late);
        EXPECT_EQ(records[0].samplePosition, 0);
        EXPECT_EQ(player->state().bufferPtr, 640);
        EXPECT_EQ(presented, before); // the previous image stays
        gate->open();
        player->settle();
        // Either count will do: work for a frame that is too late may be skipped before it is
        // made, or made and its result dropped.
        EXPECT_GE(player->stats().discardedResults + player->stats().skippedJobs, 1)
            << "skipped " << player->stats().skippedJobs << " late " << player->stats().lateFrames;
        for (const auto& record : taken())
            EXPECT_NE(record.samplePosition, 0) << "a late frame was shown out of cadence";
        player.reset();
        gate.reset();
    }
}

TEST_F(AvatarPlayerTest, ARunsFirstFrameIsMadeBeforeTheFramesAfterIt)
{
    // The inference thread is busy with an answer that was stopped while the next one's first
    // window and then more of it arrive: the first frame, which the clock waits for, goes first.
    start(material({ 0, 1, 2, 3, 4 }, true));
    player->appendAudio(testing_support::speechSamples(4800));
    gate->waitEntered();
    player->stopSpeaking();
    // Another second argument than the first answer had, so that the mel windows of the two can be
    // told apart.
    const auto next = testing_support::speechSamples(4800 + 640 * 3, 0.11f);
    player->appendAudio(std::span<const float>(next).first(4800));
    player->appendAudio(std::span<const float>(next).subspan(4800));
    // Waits until the clock has taken in both parts. With the gate opened earlier, the later
    // frames might not be queued yet and their order would not be tested.
    player->state();
    gate->open();
    player->settle();

    // The expected window is worked out here from the same samples by the same extractor, so the
    // two can be compared exactly.
    AudioFeatureExtractor features(AudioConstants::original());
    auto first = features.melChunk(std::span<const float>(next).first(4800));
    ASSERT_TRUE(first.ok());
    const auto made = gate->mels();
    // The first entry is the stopped answer's frame, noted as it entered the gate, so the new
    // answer begins at index 1. The stopped frame starts no run either: just one is traced below.
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[1], first.value()) << "a later frame of the new answer was made first";
    std::lock_guard lock(mutex);
    ASSERT_EQ(runStarts.size(), 1u);
    EXPECT_EQ(runStarts[0].samplePosition, 0);
}

TEST_F(AvatarPlayerTest, FramesAreMadeSixTicksAheadWhenTheirAudioIsIn)
{
    // A model that now and then takes longer than a tick costs no frame when the frames of the
    // next ticks are already made: before any tick, the run's first frame and the six after it.
    start(material({ 0, 1, 2, 3, 4 }, true));
    // Eleven windows are full, from 0 to 6400, so the audio is not what limits how many frames are
    // made ahead.
    player->appendAudio(testing_support::speechSamples(4800 + 640 * 10));
    gate->waitEntered();
    gate->open();
    player->settle();
    EXPECT_GE(gate->mels().size(), 7u);
    const auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Kind::speaking);
    // Each of them shows on its tick.
    tick(6);
    for (const auto& record : taken())
        EXPECT_EQ(record.kind, Kind::speaking) << record.samplePosition;
    EXPECT_EQ(player->stats().lateFrames, 0);
}

TEST_F(AvatarPlayerTest, NewFramesDropQueuedLipSyncWork)
{
    start(material({ 0, 1, 2, 3, 4 }, true));
    player->appendAudio(testing_support::speechSamples(4800 + 640 * 4));
    // Switched to another cache while the first frame is being made.
    const QStringList other = testing_support::writeLipSyncCache(path("other"), 3);
    // Happens with the gate closed, so lip-sync work for the old frames is still unfinished when
    // they are replaced.
    player->setFrames(other, path("other"));
    gate->open();
    player->settle();
    tick(3);
    const auto records = taken();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].kind, Kind::first);
    for (const auto& record : records)
        EXPECT_NE(record.kind, Kind::speaking);
    // The material belonged to the old frames; the new ones speak only after another setLipSync().
    EXPECT_FALSE(player->state().hasLipSync);
}

TEST_F(AvatarPlayerTest, StopSpeakingEndsTheAnswerAndTheBoundIsReported)
{
    // Without lip-sync the read position stays at 0, so the limit is simply 8000 samples in all.
    makePlayer(8000);
    player->setFrames(urls, path("cache"));
    player->setPaused(false);
    player->settle();
    LogCapture log;
    append(6000);
    append(6000);
    append(100);
    // The second append goes over by 4000 and the third by its whole 100. Both belong to the same
    // answer, so the full buffer is logged once.
    EXPECT_EQ(player->stats().droppedSamples, 4100);
    EXPECT_EQ(log.count("Speech buffer full"), 1) << log.text().toStdString();
    player->stopSpeaking();
    player->settle();
    const auto state = player->state();
    EXPECT_EQ(state.bufferPtr, 0);
    EXPECT_EQ(state.bufferEnd, 0);
    clear();
    tick();
    EXPECT_EQ(taken().at(0).kind, Kind::idle);
    append(9000);
    // stopSpeaking() emptied the buffer and also let the message be logged anew: 9000 samples go
    // over by 1000 and give the second line.
    EXPECT_EQ(log.count("Speech buffer full"), 2);
}

TEST(AvatarCropRect, FaceRectanglesGiveASquareAroundTheFace)
{
    // Sides are fractions of the image. The lip-sync rectangle wins where both are given. The
    // square is centred across: 0.4 + 0.1 - 0.25 = 0.25. A detected face counts its height from
    // the other edge: its middle at 0.39 becomes 0.61, and less half of 0.4 that is 0.41. Up and
    // down the square is kept inside the image, as in the fourth case, where 0.71 becomes 0.6;
    // across it may stick out, as -0.05 shows.
    const struct {
        const char* name;
        std::optional<QRectF> wav2Lip, face;
        std::optional<QRectF> expected;
    } cases[] = {
        { "lip-sync rectangle", QRectF(0.4, 0.5, 0.2, 0.3), QRectF(0, 0, 1, 1), QRectF(0.25, 0.09, 0.5, 0.5) },
        { "detected face", {}, QRectF(0.4, 0.3, 0.2, 0.18), QRectF(0.3, 0.41, 0.4, 0.4) },
        { "side at most 1, top clamped, x kept", QRectF(0.2, 0.05, 0.5, 0.9), {}, QRectF(-0.05, 0, 1, 1) },
        { "bottom clamped", {}, QRectF(0.4, 0.0, 0.2, 0.18), QRectF(0.3, 0.6, 0.4, 0.4) },
        { "nothing known", {}, {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rect = avatarCropRect(c.wav2Lip, c.face);
        ASSERT_EQ(rect.has_value(), c.expected.has_value());
        if (!rect)
            continue;
        EXPECT_NEAR(rect->x(), c.expected->x(), 1e-9);
        EXPECT_NEAR(rect->y(), c.expected->y(), 1e-9);
        EXPECT_NEAR(rect->width(), c.expected->width(), 1e-9);
        EXPECT_NEAR(rect->height(), c.expected->height(), 1e-9);
    }
}

TEST(AvatarCropNumbers, CropsBelongToTheFramesThatHaveThem)
{
    std::vector<FrameDataRef> frames;
    for (int n = 0; n < 6; ++n) {
        frames.push_back(std::make_shared<FrameData>(n));
        // Frames 2, 3 and 5 have a crop, so their crops are 0, 1 and 2: crops are numbered without
        // gaps, and a frame without one gets -1. For HD just frame 0 has none, so each number is
        // one less than its frame's.
        frames.back()->hasValidWav2LipFrame = n >= 2 && n != 4;
        frames.back()->hasValidWav2LipHDFrame = n >= 1;
    }
    EXPECT_EQ(cropNumbers(frames, VideoProcessingMode::wav2lip), (std::vector<int> { -1, -1, 0, 1, -1, 2 }));
    EXPECT_EQ(cropNumbers(frames, VideoProcessingMode::wav2lipHD), (std::vector<int> { -1, 0, 1, 2, 3, 4 }));
}

TEST(LipSyncModelChoice, AFrameIsSplitTwoWaysAtMost)
{
    // One frame split over every core of a big machine waits on the busiest of them.
    const std::pair<int, int> cases[] = { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 8, 2 }, { 64, 2 } };
    for (const auto& [cores, threads] : cases)
        EXPECT_EQ(lipSyncThreads(cores), threads) << cores << " cores";
    EXPECT_EQ(lipSyncSessionOptions({ .threads = 7 }).threads, 7); // a count given stays
    // Just a lower bound, since the count chosen depends on the machine the test runs on.
    EXPECT_GE(lipSyncSessionOptions({}).threads, 1);
}

TEST(LipSyncModelChoice, HdOnlyAtTwentyFiveFramesASecondAndTheChoiceIsLoggedOnce)
{
    EXPECT_EQ(chooseLipSyncMode(0.039), VideoProcessingMode::wav2lipHD);
    // 25 frames a second leave 0.04 s for each, and exactly that is still fast enough. No measured
    // figure means the original model.
    EXPECT_EQ(chooseLipSyncMode(0.04), VideoProcessingMode::wav2lipHD);
    EXPECT_EQ(chooseLipSyncMode(0.041), VideoProcessingMode::wav2lip);
    EXPECT_EQ(chooseLipSyncMode(std::nullopt), VideoProcessingMode::wav2lip);

    // The choice is remembered between calls, so one made by an earlier test would keep the log
    // line from coming here. The reset at the end does the same for the tests after this one.
    resetLipSyncModelChoice();
    LogCapture log;
    const auto options = platform::ml::SessionOptions { .backend = platform::ml::Backend::OpenCvDnn };
    const auto choice = lipSyncModelChoice(tinyModels(), options);
    EXPECT_EQ(choice.mode, VideoProcessingMode::wav2lip);
    // The store has no HD model, so there is no speed figure to report.
    EXPECT_FALSE(choice.hdSecondsPerFrame);
    EXPECT_EQ(lipSyncModelChoice(tinyModels(), options).mode, VideoProcessingMode::wav2lip);
    EXPECT_EQ(log.count("Lip-sync model: original (no HD model"), 1) << log.text().toStdString();

    auto model = lipSyncModel(VideoProcessingMode::wav2lip, tinyModels(), options);
    ASSERT_TRUE(model.ok());
    // Compares the session pointers: a second request must share the loaded model, even through a
    // store object of its own.
    EXPECT_EQ(model.value().session, lipSyncModel(VideoProcessingMode::wav2lip, tinyModels(), options).value().session);
    // Asking for a model that is absent fails; the original is not handed out in its place.
    EXPECT_FALSE(lipSyncModel(VideoProcessingMode::wav2lipHD, tinyModels(), options).ok());
    resetLipSyncModelChoice();
}
