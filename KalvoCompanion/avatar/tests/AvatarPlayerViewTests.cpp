#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/audio/PulseAudioGraph.h"
#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "KalvoCompanion/display3d/holo/HoloPersonScene.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QThread>

#include <gtest/gtest.h>

#include <mutex>

using namespace kalvo;
using namespace std::chrono_literals;
using Kind = PlayerPresentation::Kind;

namespace {

// A player over a cache prepared on disk at test time, with the tiny lip-sync model.
class AvatarPlayerViewTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        qputenv("XDG_CACHE_HOME", path("caches").toUtf8());
        resetLipSyncModelChoice();
    }
    void TearDown() override
    {
        view.reset();
        resetLipSyncModelChoice();
        qunsetenv("XDG_CACHE_HOME");
    }

    std::shared_ptr<AvatarCache> makeCache(const QString& directory, int frames)
    {
        auto created = AvatarCache::create(directory);
        EXPECT_TRUE(created.ok());
        testing_support::writeLipSyncCache(created.value()->cacheURL, frames);
        auto cache = AvatarCache::create(directory);
        EXPECT_TRUE(cache.ok() && cache.value()->isValid());
        return cache.value();
    }

    void makeView(platform::Published<double>* played = nullptr)
    {
        AvatarPlayerView::Options options;
        options.modelStore = platform::ml::ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" });
        options.sessionOptions.backend = platform::ml::Backend::OpenCvDnn;
        options.playedDuration = played ? played : &playedDuration;
        options.restartIdleTimer = [this] {
            ++idleRestarts;
            idleRestartsOnMain = idleRestartsOnMain && QThread::currentThread() == qApp->thread();
        };
        options.observe = [this](const PlayerPresentation& p) {
            std::lock_guard lock(mutex);
            records.push_back(p);
            if (p.kind == Kind::speaking)
                speakingTimes.push_back(std::chrono::steady_clock::now());
        };
        view = std::make_unique<AvatarPlayerView>(options);
        view->resize(200, 150);
    }

    int count(Kind kind)
    {
        std::lock_guard lock(mutex);
        return int(std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.kind == kind; }));
    }
    std::vector<PlayerPresentation> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(records, {});
    }

    platform::Published<double> playedDuration { 0.0 };
    std::unique_ptr<AvatarPlayerView> view;
    std::mutex mutex;
    std::vector<PlayerPresentation> records;
    std::vector<std::chrono::steady_clock::time_point> speakingTimes;
    int idleRestarts = 0;
    bool idleRestartsOnMain = true;
};

// How far the lower half of the face rectangle differs from the frame it was drawn over.
double mouthDifference(const QImage& drawn)
{
    const int n = testing_support::avatarFrameNumber(drawn);
    if (n < 0 || drawn.size() != QSize(200, 150))
        return 0;
    const QImage original = testing_support::avatarFrame(n);
    double sum = 0;
    int pixels = 0;
    for (int y = 70; y < 114; ++y)
        for (int x = 20; x < 100; ++x, ++pixels) {
            const QRgb a = drawn.pixel(x, y), b = original.pixel(x, y);
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    return sum / pixels / 3;
}

} // namespace

TEST_F(AvatarPlayerViewTest, SpeechInLipSyncedFramesDrawnThenIdleAgainAfterTheAnswer)
{
    makeView();
    view->show();
    auto cache = makeCache("0123456789abcdef0123456789abcdef", 6);
    ASSERT_TRUE(view->play(cache).ok());
    bool prepared = false;
    bool finished = false;
    view->prepareHDInference(cache, [&](bool ok) {
        prepared = ok;
        finished = true;
    });
    ASSERT_TRUE(testing_support::waitUntil([&] { return finished; }, 20s));
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(testing_support::waitUntil([&] { return count(Kind::idle) >= 3; }));

    // Two seconds of an answer, as the engine's 16 kHz copy arrives.
    const auto speech = testing_support::speechSamples(32000);
    for (size_t at = 0; at < speech.size(); at += 3200) {
        QByteArray bytes(reinterpret_cast<const char*>(speech.data() + at), 3200 * sizeof(float));
        auto buffer = platform::PcmBuffer::make(bytes, lipSyncAudioFormat());
        ASSERT_TRUE(buffer);
        view->appendAudio(*buffer);
    }
    view->appendSilence();
    double lipSynced = 0;
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            lipSynced = std::max(lipSynced, mouthDifference(view->outputView()->texture()));
            return count(Kind::speaking) >= 10 && lipSynced > 20;
        },
        20s))
        << count(Kind::speaking) << " speaking frames, " << count(Kind::late) << " late, " << count(Kind::nothing)
        << " without a frame; mouth difference " << lipSynced;
    const QImage shot = view->grab().toImage();
    EXPECT_NE(shot.pixel(100, 75) & 0xffffff, 0u) << "nothing painted";
    playedDuration = 0.5;
    EXPECT_TRUE(testing_support::waitUntil([&] { return idleRestarts >= 2; }));
    EXPECT_TRUE(idleRestartsOnMain);

    // The user speaks over the companion: back to idle frames at once.
    view->stopSpeaking();
    view->player().settle();
    taken();
    EXPECT_TRUE(testing_support::waitUntil([&] { return count(Kind::idle) >= 5; }));
    for (const auto& record : taken())
        EXPECT_TRUE(record.kind == Kind::idle || record.kind == Kind::idleMissing) << int(record.kind);
    EXPECT_EQ(view->player().state().bufferPtr, 0);
}

TEST_F(AvatarPlayerViewTest, PauseResumeAndCacheChanges)
{
    makeView();
    // No cache: resuming does nothing; pausing twice is one pause.
    view->resume();
    EXPECT_TRUE(view->isPaused());
    auto cache = makeCache("00000000000000000000000000000001", 5);
    ASSERT_TRUE(view->play(cache).ok());
    EXPECT_FALSE(view->isPaused());
    view->pause();
    view->pause();
    EXPECT_TRUE(view->isPaused());
    view->player().settle();
    EXPECT_TRUE(view->player().state().paused);

    // The same folder again keeps the loop where it is; another restarts it at frame 0.
    view->player().settle();
    const int index = view->player().state().currentFrameIndex;
    ASSERT_TRUE(view->play(AvatarCache::create(cache->directory).value()).ok());
    view->pause();
    EXPECT_EQ(view->player().state().currentFrameIndex, index);
    taken();
    ASSERT_TRUE(view->play(makeCache("00000000000000000000000000000002", 3)).ok());
    view->pause();
    view->player().settle();
    const auto records = taken();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].kind, Kind::first);

    // Cropping follows the cache's face rectangle.
    view->cropsFrames = true;
    view->updateCropRect();
    EXPECT_TRUE(view->outputView()->cropRect());
    view->cropsFrames = false;
    view->updateCropRect();
    EXPECT_FALSE(view->outputView()->cropRect());

    // A cache that is not prepared is refused and the frames stay.
    auto empty = AvatarCache::create("00000000000000000000000000000003").value();
    auto failed = view->play(empty);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(AvatarCache::isFailure(failed.error(), AvatarCache::Failure::invalidCache));
    EXPECT_EQ(view->player().state().frameCount, 3);
}

namespace {

// The real depth pipeline: EGL (llvmpipe here), the tiny depth model, a coarse mesh.
DepthPipelineHandler::Components tinyDepthComponents()
{
    auto components
        = DepthPipelineHandler::Components::standard(platform::ml::ModelStore({ KALVO_DISPLAY3D_MODELS_DIR }));
    components.makeScene = [](const std::shared_ptr<GlContext>& context, QSize size) {
        auto scene = std::make_shared<HoloPersonMeshScene>(context, size.width(), size.height(), false, 16, 0.128125f);
        scene->print = nullptr;
        scene->setup();
        return std::static_pointer_cast<HoloPersonScene>(scene);
    };
    return components;
}

} // namespace

// With a v1 accessory and depth asked for, the player's frames go through the camera processing
// and the composed display image is drawn in the image view; regular rendering goes back to
// flat frames and leaves the pipeline.
TEST_F(AvatarPlayerViewTest, DepthRenderingShowsTheComposedDisplayImage)
{
    DepthPipelineHandler handler(tinyDepthComponents());
    AvatarPlayerView::Options options;
    options.depthPipelineHandler = &handler;
    options.connectedDevices = [] {
        return std::vector<VeyraDevice> { { DisplayInfo { 3, "DP-3", "Veyra" }, VeyraDevice::Version::v1 } };
    };
    options.depthEffectLevel = [] { return 5.0; };
    view = std::make_unique<AvatarPlayerView>(options);
    view->resize(200, 150);
    auto cache = makeCache("000000000000000000000000000000d3", 4);

    // Depth asked for before a companion is loaded: the pipeline arrives, the view waits.
    view->setExpectedRenderingMode(RenderingMode::depth);
    EXPECT_TRUE(view->isDepthPipelinePreparing());
    ASSERT_TRUE(testing_support::waitUntil([&] { return view->depthPipeline() != nullptr; }, 20s));
    EXPECT_FLOAT_EQ(view->depthPipeline()->camerasSpacing, 5.0f);
    EXPECT_EQ(view->outputView()->renderingMode(), RenderingMode::regular);

    ASSERT_TRUE(view->play(cache).ok());
    EXPECT_EQ(view->outputView()->renderingMode(), RenderingMode::depth);
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            return view->depthRenderer().composedImages() >= 2
                && view->outputView()->texture().size() == QSize(960, 960);
        },
        20s));
    EXPECT_TRUE(view->depthRenderer().hasCurrentFrame());

    // Pausing forgets the scene's frame.
    view->pause();
    EXPECT_FALSE(view->depthRenderer().hasCurrentFrame());
    view->resume();

    view->setExpectedRenderingMode(RenderingMode::regular);
    EXPECT_EQ(view->outputView()->renderingMode(), RenderingMode::regular);
    EXPECT_FALSE(view->depthPipeline());
    EXPECT_TRUE(handler.isCancelled);
    EXPECT_TRUE(testing_support::waitUntil([&] { return view->outputView()->texture().size() != QSize(960, 960); }));

    // A draw outside depth rendering does nothing; in depth without a pipeline it is reported.
    QString logged;
    static QString* sink = nullptr;
    sink = &logged;
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { sink->append(message + '\n'); });
    view->draw();
    view->outputView()->setRenderingMode(RenderingMode::depth);
    view->draw();
    qInstallMessageHandler(previous);
    EXPECT_EQ(logged.count("Depth pipeline setup not completed before draw call."), 1) << logged.toStdString();
    view.reset(); // before its handler goes
}

namespace {

// The same speech-like signal at the player's rate and at the lip-sync rate.
std::shared_ptr<platform::PcmBuffer> speechBuffer(const platform::PcmFormat& format, int64_t first, int count)
{
    auto buffer = std::make_shared<platform::PcmBuffer>(format, count);
    buffer->setFrameLength(count);
    const double rate = format.sampleRateHz;
    for (int i = 0; i < count; ++i) {
        const double t = double(first + i) / rate;
        buffer->floatData(0)[i] = float(0.3 * std::sin(2 * M_PI * 180 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)));
    }
    return buffer;
}

} // namespace

TEST_F(AvatarPlayerViewTest, SpeechPlayedOnTheSoundServerMovesTheLipsUntilPlaybackEndsOrIsInterrupted)
{
    if (!platform::sharedPulseContext())
        GTEST_SKIP() << "no sound server";
    AudioEngine engine(
        [] { return std::make_unique<PulseAudioGraph>(); }, []() -> QCoro::Task<bool> { co_return true; });
    testing_support::runTask(engine.setUp());
    const auto error = engine.start();
    ASSERT_FALSE(error) << error->description().toStdString();
    makeView(&engine.currentItemPlayedDuration);
    int finished = 0;
    // As the companion window wires it: the end of playback ends the lip-sync.
    engine.onFinishPlaying = [&] {
        ++finished;
        view->stopSpeaking();
    };
    view->show();
    auto cache = makeCache("0123456789abcdef0123456789abcdea", 6);
    ASSERT_TRUE(view->play(cache).ok());
    bool prepared = false;
    view->prepareHDInference(cache, [&](bool ok) { prepared = ok; });
    ASSERT_TRUE(testing_support::waitUntil([&] { return prepared; }, 20s));

    // An answer of `seconds`, scheduled and copied for the lips 100 ms at a time, as the live
    // session does; then its end.
    const auto answer = [&](double seconds) {
        engine.currentItemPlayedDuration = 0.0;
        for (int k = 0; k < int(seconds * 10); ++k) {
            engine.scheduleAudioBuffer(speechBuffer(playerAudioFormat(), k * 2400, 2400), std::nullopt);
            view->appendAudio(*speechBuffer(lipSyncAudioFormat(), k * 1600, 1600));
        }
        view->appendSilence();
    };

    answer(2.0);
    ASSERT_TRUE(testing_support::waitUntil([&] { return finished == 1; }, 10s));
    const auto ended = std::chrono::steady_clock::now();
    view->player().settle();
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(speakingTimes.size(), 10u) << count(Kind::late) << " late";
        // Heard for about two seconds, drawn at about 25 frames a second meanwhile.
        const double span = std::chrono::duration<double>(speakingTimes.back() - speakingTimes.front()).count();
        const double rate = double(speakingTimes.size() - 1) / span;
        EXPECT_GT(span, 1.2);
        EXPECT_GT(rate, 15);
        EXPECT_LT(rate, 27);
        EXPECT_LT(speakingTimes.back(), ended + 100ms) << "lips moved on after playback ended";
    }
    taken();
    EXPECT_TRUE(testing_support::waitUntil([&] { return count(Kind::idle) >= 5; }));
    EXPECT_EQ(count(Kind::speaking), 0);

    // The user speaks over the next answer: playback stops and the idle loop is back at once.
    {
        std::lock_guard lock(mutex);
        speakingTimes.clear();
    }
    answer(3.0);
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return speakingTimes.size() >= 5;
        },
        10s));
    engine.stopPlayback();
    EXPECT_EQ(finished, 2);
    EXPECT_FALSE(engine.isPlaying.value());
    view->player().settle();
    taken();
    EXPECT_TRUE(testing_support::waitUntil([&] { return count(Kind::idle) >= 3; }));
    EXPECT_EQ(count(Kind::speaking), 0);
    engine.teardown();
}
