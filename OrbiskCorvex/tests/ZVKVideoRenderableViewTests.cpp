// The movie view on the engine's media player, its frames pulled by an injected display link.
#include "OrbiskCorvex/core/views/ZVKVideoRenderableView.h"
#include "OrbiskCorvex/output/composition/CompositionAsset.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionBuilder.h"
#include "OrbiskCorvex/output/composition/ZVKTransitionCompositionItem.h"
#include "OrbiskCorvex/tests/ZVKRenderableViewsTestSupport.h"
#include "testing/TempDir.h"
#include "testing/VideoFixtures.h"

#include <gtest/gtest.h>

using namespace viewtest;
using testing_support::runFfmpeg;

namespace {

// Ticks when the test says so.
class ManualTicks : public ZVKDisplayLinkSource {
public:
    void setHandler(std::function<void(const ZVKTimeStamp&)> handler) override { m_handler = std::move(handler); }
    void setIsRunning(bool running) override { m_running = running; }
    bool isRunning() const override { return m_running; }
    platform::MediaTime nominalRefreshPeriod() const override { return platform::MediaTime::make(1, 60); }
    // Calls the handler on the calling thread, so its effects can be checked right after fire()
    // returns. Without a handler or while stopped it does nothing.
    void fire()
    {
        if (m_handler && m_running)
            m_handler(ZVKTimeStamp {});
    }

private:
    std::function<void(const ZVKTimeStamp&)> m_handler;
    bool m_running = false;
};

// Grey frames whose luma is four times their index, at ten frames a second.
bool makeCountingMovie(const QString& path, int seconds)
{
    // Frame N shows at N / 10 seconds with luma N * 4, so the brightness tells which frame was
    // taken. This holds up to frame 63 (63 * 4 = 252); the next product no longer fits in eight
    // bits.
    return runFfmpeg({ "-f", "lavfi", "-i", QString("color=c=black:s=64x36:r=10:d=%1").arg(seconds), "-vf",
        "geq=lum='N*4':cb=128:cr=128", "-c:v", "libx264", "-pix_fmt", "yuv420p", path });
}

struct ZVKVideoRenderableViewTest : testing_support::TempDirTest {
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        window = captureView(200, 100);
        auto source = std::make_unique<ManualTicks>();
        // Taken before the source is moved into the display link manager, which owns it from then
        // on; the pointer is good for as long as the manager lives.
        ticks = source.get();
        // A fixed clock far ahead: every tick is past each listener's minimum interval.
        displayLink
            = ZVKDisplayLinkManager::create(std::move(source), [this] { return now += std::chrono::seconds(1); });
    }
    std::unique_ptr<QWidget> window;
    ManualTicks* ticks = nullptr;
    std::chrono::steady_clock::time_point now;
    std::shared_ptr<ZVKDisplayLinkManager> displayLink;
};

} // namespace

// Follows one frame from the display link to the composer without ever starting playback. A view
// made with a movie begins muted and looped.
TEST_F(ZVKVideoRenderableViewTest, PullsFramesOnTicksAndHandsThemToTheComposer)
{
    ASSERT_TRUE(makeCountingMovie(path("count.mp4"), 2));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("count.mp4")), displayLink);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    EXPECT_TRUE(view->isFirstFrameExist());
    EXPECT_EQ(view->actualVideoSize(), (platform::Size { 64, 36 }));
    EXPECT_TRUE(view->muted());
    EXPECT_TRUE(view->looped());
    // A tick pulls a frame even while the movie is paused.
    ticks->fire();
    ASSERT_NE(view->lastVideoFrame(), nullptr) << "the first frame, before playback";
    bool rendered = false;
    view->performRenderWithCompletion([&](bool made) { rendered = made; });
    EXPECT_TRUE(rendered);
    // The composer receives the very object the view holds as its last frame, not a copy.
    EXPECT_EQ(view->offscreenContext(), view->lastVideoFrame());
    EXPECT_EQ(view->offscreenContext()->contentMode(), ZVKContentModeScaleToFill);
}

// Takes a still without playing or ticking, then asks a view whose file does not exist for the
// same things. Completion handlers have to run in both cases, or callers waiting for them would
// hang.
TEST_F(ZVKVideoRenderableViewTest, StillIsFromTheMiddleAndFailuresStillComplete)
{
    ASSERT_TRUE(makeCountingMovie(path("ten.mp4"), 10));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("ten.mp4")), displayLink);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    bool completed = false;
    view->forceSnapshotUpdateWithCompletionHandler([&] { completed = true; });
    EXPECT_TRUE(completed);
    ASSERT_FALSE(view->snapshot().isNull());
    // Frame 50 (5 s): luma 200 in video range.
    const int expected = int(std::lround((200 - 16) * 255.0 / 219));
    EXPECT_NEAR(qGreen(view->snapshot().pixel(30, 18)), expected, 3);

    // Nothing to show: every request still hears back.
    auto* empty = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("missing.mp4")), displayLink);
    // Starts as true, so the false checked below can come only from the completion handler.
    bool rendered = true, snapshotCompleted = false;
    empty->performRenderWithCompletion([&](bool made) { rendered = made; });
    empty->forceSnapshotUpdateWithCompletionHandler([&] { snapshotCompleted = true; });
    EXPECT_FALSE(rendered);
    EXPECT_TRUE(snapshotCompleted);
    EXPECT_EQ(empty->player(), nullptr);
}

TEST_F(ZVKVideoRenderableViewTest, TurnedMoviesSwapTheirSize)
{
    ASSERT_TRUE(makeCountingMovie(path("plain.mp4"), 1));
    // The display matrix survives only a stream copy.
    ASSERT_TRUE(
        runFfmpeg({ "-i", path("plain.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", path("turned.mp4") }));
    // The view starts with the unturned movie, so the size checked next has to be refreshed when
    // the URL changes.
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("plain.mp4")), displayLink);
    view->setVideoURL(QUrl::fromLocalFile(path("turned.mp4")));
    EXPECT_EQ(view->actualVideoSize(), (platform::Size { 36, 64 }));
    EXPECT_FLOAT_EQ(view->videoAspect(), 36.0f / 64.0f);
    // Its still is shown the same way.
    view->forceSnapshotUpdateWithCompletionHandler([] {});
    EXPECT_EQ(view->snapshot().size(), QSize(36, 64));
    EXPECT_FALSE(view->alphaLayerIncluded());
    ASSERT_TRUE(makeCountingMovie(path("clip.rgba.mp4"), 1));
    // This movie is made like the others and only its name differs, so the view takes the alpha
    // layer from ".rgba" in the file name.
    view->setVideoURL(QUrl::fromLocalFile(path("clip.rgba.mp4")));
    EXPECT_TRUE(view->alphaLayerIncluded());
}

namespace {

// Loudest sample of what the player hands to the sound server, from a given moment on.
class SoundLevel {
public:
    explicit SoundLevel(ZVKMediaPlayer& player)
    {
        // The observer keeps a pointer to this object, so a player that goes on after it needs its
        // observer cleared first, as the loop over the muted cases does.
        player.setOutputAudioObserver([this](const float* samples, std::uint32_t frames) {
            float peak = 0;
            // Each frame holds two interleaved samples, left and right. The peak is found before
            // locking, so the lock is held just for the update.
            for (std::uint32_t i = 0; i < frames * 2; ++i)
                peak = std::max(peak, std::abs(samples[i]));
            std::lock_guard lock(m_lock);
            m_peak = std::max(m_peak, peak);
            ++m_blocks;
        });
    }
    // Starts a new measurement: the peak only grows between resets, so a quieter passage shows
    // only after one.
    void reset()
    {
        std::lock_guard lock(m_lock);
        m_peak = 0;
        m_blocks = 0;
    }
    // Counts the blocks since the last reset; tests wait on it so that a peak is read after sound
    // has really been handed out.
    int blocks() const
    {
        std::lock_guard lock(m_lock);
        return m_blocks;
    }
    float peak() const
    {
        std::lock_guard lock(m_lock);
        return m_peak;
    }

private:
    mutable std::mutex m_lock;
    float m_peak = 0;
    int m_blocks = 0;
};

// Compares the four channels one by one, alpha included. An expected colour from qRgb() is opaque,
// so a transparent pixel of the same colour does not match.
bool near(QRgb pixel, QRgb expected, int tolerance = 12)
{
    return std::abs(qRed(pixel) - qRed(expected)) <= tolerance
        && std::abs(qGreen(pixel) - qGreen(expected)) <= tolerance
        && std::abs(qBlue(pixel) - qBlue(expected)) <= tolerance
        && std::abs(qAlpha(pixel) - qAlpha(expected)) <= tolerance;
}

} // namespace

// Without an audio track the player's clock still has to advance, since both the periodic
// observers and the choice of frames depend on it.
TEST_F(ZVKVideoRenderableViewTest, SilentMovieRunsItsClockAndObserversFollowItUntilRemoved)
{
    ASSERT_TRUE(makeCountingMovie(path("silent.mp4"), 3));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("silent.mp4")), displayLink);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    EXPECT_FALSE(view->containsAudioTrack());
    // Without a block to call, no observer is made.
    EXPECT_EQ(view->addPeriodicTimeObserverForInterval(platform::MediaTime::make(1, 2), nullptr, nullptr), nullptr);

    std::vector<double> times;
    auto observer = view->addPeriodicTimeObserverForInterval(
        platform::MediaTime::make(1, 2), nullptr, [&](platform::MediaTime time) { times.push_back(time.seconds()); });
    ASSERT_NE(observer, nullptr);
    ticks->fire();
    ASSERT_NE(view->lastVideoFrame(), nullptr);
    // Just the address is kept, to see later that another frame has taken its place.
    platform::PixelBuffer* first = view->lastVideoFrame()->pixelBuffer();
    view->setPlaying(true);
    // A movie without sound still plays: its clock runs and new frames are pulled.
    ASSERT_TRUE_WITHIN(times.size() >= 3, 10000);
    // The length of one sound block in seconds, which is how far a reported time may lie from its
    // half-second mark.
    const double block = double(ZVKMediaPlayer::kBlockFrames) / 48000;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(times[i], 0.5 * double(i + 1), block) << "on the movie's clock, every half second";
    ticks->fire();
    EXPECT_NE(view->lastVideoFrame()->pixelBuffer(), first);
    EXPECT_GE(view->currentTime().seconds(), 1.5);

    view->removeTimeObserver(observer);
    const std::size_t seen = times.size();
    const double removedAt = view->currentTime().seconds();
    // Past the next two half seconds (the movie loops at 3 s; either way the clock moves on).
    ASSERT_TRUE_WITHIN(std::abs(view->currentTime().seconds() - removedAt) > 1.1, 10000);
    // Gives a call still waiting in the event queue the chance to arrive before the count is
    // compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(times.size(), seen) << "a removed observer hears nothing more";
    view->setPlaying(false);
}

// Measures the peak at full volume and then at a quarter, and compares their ratio, so the test
// does not depend on how loud the encoded tone is.
TEST_F(ZVKVideoRenderableViewTest, VolumeReachesTheSoundOfAMovieWithAudio)
{
    ASSERT_TRUE(runFfmpeg({ "-f", "lavfi", "-i", "color=c=gray:s=64x36:r=10:d=3", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
        "aac", "-shortest", path("tone.mp4") }));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("tone.mp4")), displayLink);
    EXPECT_TRUE(view->containsAudioTrack());
    ASSERT_NE(view->player(), nullptr);
    SoundLevel level(*view->player());
    EXPECT_FLOAT_EQ(view->volume(), 1.0f);
    view->setMuted(false);
    view->setPlaying(true);
    // Past the encoder's priming, then the tone at full volume.
    ASSERT_TRUE_WITHIN(level.blocks() >= 10, 10000);
    // Forgets the opening blocks, so the peak comes from the steady tone alone.
    level.reset();
    ASSERT_TRUE_WITHIN(level.blocks() >= 10, 10000);
    const float full = level.peak();
    // Also keeps the division below from working with silence.
    ASSERT_GT(full, 0.05f);

    view->setVolume(0.25f);
    EXPECT_FLOAT_EQ(view->volume(), 0.25f);
    // The count goes on from the last reset, after which ten blocks were already awaited. The
    // reset that follows starts the measurement at the new volume.
    ASSERT_TRUE_WITHIN(level.blocks() >= 12, 10000);
    level.reset();
    ASSERT_TRUE_WITHIN(level.blocks() >= 10, 10000);
    // The volume is a plain factor on the samples: 0.25 brings the peak down to a quarter.
    EXPECT_NEAR(level.peak() / full, 0.25, 0.03);
    view->setPlaying(false);
}

// The movie a view is made with plays muted; a movie set later through setVideoURL gets a new
// player that plays its sound, whether the view had a movie before or not.
TEST_F(ZVKVideoRenderableViewTest, OnlyTheMovieTheViewIsMadeWithPlaysMuted)
{
    ASSERT_TRUE(runFfmpeg({ "-f", "lavfi", "-i", "color=c=gray:s=64x36:r=10:d=3", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
        "aac", "-shortest", path("tone.mp4") }));
    ASSERT_TRUE(makeCountingMovie(path("count.mp4"), 1));
    const QUrl tone = QUrl::fromLocalFile(path("tone.mp4"));
    auto* made = new ZVKVideoRenderableView(window.get(), tone, displayLink);
    auto* setOnEmpty = new ZVKVideoRenderableView(window.get(), QUrl(), displayLink);
    setOnEmpty->setVideoURL(tone);
    auto* replaced = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("count.mp4")), displayLink);
    replaced->setVideoURL(tone);
    struct Case {
        const char* what;
        ZVKVideoRenderableView* view;
        bool muted;
    };
    // Three ways of getting the same tone into a view; just the first, through the constructor,
    // leaves it muted.
    for (const Case& c : { Case { "made with it", made, true }, Case { "set on an empty view", setOnEmpty, false },
             Case { "set in place of another", replaced, false } }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.view->muted(), c.muted);
        ASSERT_NE(c.view->player(), nullptr);
        SoundLevel level(*c.view->player());
        c.view->setPlaying(true);
        // Past the encoder's priming, then the tone.
        ASSERT_TRUE_WITHIN(level.blocks() >= 10, 10000);
        level.reset();
        ASSERT_TRUE_WITHIN(level.blocks() >= 10, 10000);
        // Blocks go on arriving while muted, with every sample at exactly zero: muting silences
        // the output but does not stop it.
        if (c.muted)
            EXPECT_EQ(level.peak(), 0.0f);
        else
            EXPECT_GT(level.peak(), 0.05f);
        c.view->setPlaying(false);
        // The level meter ends with this round while the view and its player live on, so the
        // player must let go of it here.
        c.view->player()->setOutputAudioObserver(nullptr);
    }
}

// Records the address of each frame given to the mask provider, first while paused and then while
// playing, and looks the displayed frames up in that record.
TEST_F(ZVKVideoRenderableViewTest, TheMaskProcessorSeesEachFrameAndItsChangesRedrawAPausedOne)
{
    ASSERT_TRUE(makeCountingMovie(path("masked.mp4"), 3));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("masked.mp4")), displayLink);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    auto processor = ZVKChromaKeyImageProcessor::create();
    // Links the processor back to the view; through this delegate a changed setting makes the view
    // redraw.
    processor->setDelegate(view->imageProcessorDelegate());
    std::mutex lock;
    std::vector<platform::PixelBuffer*> seen;
    view->setMaskProvider([&](platform::PixelBuffer* frame) {
        {
            // The list is also read by the test, so access is locked. The lock ends before the
            // processor runs and is not held during the image work.
            std::lock_guard guard(lock);
            seen.push_back(frame);
        }
        return processor->processPixelBuffer(frame);
    });
    view->setIsMaskingEnabled(true);
    ticks->fire();
    ASSERT_NE(view->lastVideoFrame(), nullptr);
    platform::PixelBuffer* paused = view->lastVideoFrame()->pixelBuffer();
    auto count = [&] {
        std::lock_guard guard(lock);
        return std::count(seen.begin(), seen.end(), paused);
    };
    const auto before = count();
    ASSERT_GE(before, 1);
    processor->setThresholdSensitivity(0.3f);
    // Exactly one more call, and it has happened by the time the setter returns, without a tick.
    EXPECT_EQ(count(), before + 1) << "a paused frame is redrawn through the changed processor";

    view->setPlaying(true);
    std::vector<platform::PixelBuffer*> shown;
    while (shown.size() < 4) {
        const double at = view->currentTime().seconds();
        // Frames are 0.1 seconds apart, so after 0.15 seconds the next tick finds a newer one.
        // Four rounds stay well within the three seconds before the movie loops and its time jumps
        // back.
        ASSERT_TRUE_SOON(view->currentTime().seconds() >= at + 0.15);
        ticks->fire();
        shown.push_back(view->lastVideoFrame()->pixelBuffer());
    }
    view->setPlaying(false);
    // As before, the change redraws the frame at which the movie was paused, so that frame has
    // been through the provider before the list is searched.
    processor->setThresholdSensitivity(0.4f);
    std::lock_guard guard(lock);
    for (auto* frame : shown)
        EXPECT_NE(std::find(seen.begin(), seen.end(), frame), seen.end()) << "every played frame is masked";
}

TEST_F(ZVKVideoRenderableViewTest, AMovieSetLaterIsShownWhenItsFramesCanBeRead)
{
    ASSERT_TRUE(runFfmpeg({ "-f", "lavfi", "-i", "color=c=white:s=64x36:r=10:d=1", "-c:v", "libx264", "-pix_fmt",
        "yuv420p", path("white.mp4") }));
    // Made without a movie, so the picture awaited below can come only from the URL set
    // afterwards.
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl(), displayLink);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    view->setVideoURL(QUrl::fromLocalFile(path("white.mp4")));
    // No display-link tick: the output's notice brings the first frame on screen.
    auto* preview = view->pixelBufferDisplayView()->previewView();
    ASSERT_TRUE_SOON(
        !preview->presentedImage().isNull() && near(preview->presentedImage().pixel(32, 18), qRgb(255, 255, 255)));
}

// A 64 x 36 picture fitted into 64 x 64 leaves bands of (64 - 36) / 2 = 14 rows above and below.
// Pixel (32, 3) lies in the upper band and (32, 32) in the picture.
TEST_F(ZVKVideoRenderableViewTest, BackgroundFillsWhatTheFittedPictureLeaves)
{
    ASSERT_TRUE(runFfmpeg({ "-f", "lavfi", "-i", "color=c=white:s=64x36:r=10:d=1", "-c:v", "libx264", "-pix_fmt",
        "yuv420p", path("wide.mp4") }));
    // The same stream under another name: the ".rgba" in it turns the default band from opaque
    // black to transparent.
    ASSERT_TRUE(runFfmpeg({ "-i", path("wide.mp4"), "-c", "copy", path("wide.rgba.mp4") }));
    struct Case {
        const char* file;
        QColor set;
        QRgb band;
    };
    const Case cases[] = {
        { "wide.mp4", QColor(), qRgba(0, 0, 0, 255) },
        { "wide.rgba.mp4", QColor(), qRgba(0, 0, 0, 0) },
        { "wide.mp4", QColor(255, 0, 0), qRgba(255, 0, 0, 255) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto capture = captureView(64, 64);
        auto* view = new ZVKVideoRenderableView(capture.get(), QUrl::fromLocalFile(path(c.file)), displayLink);
        view->setGeometry(0, 0, 64, 64);
        capture->show();
        // Seeking drops the frame: the next tick pulls it again, fitted.
        view->setContentMode(ZVKContentModeAspectFit);
        view->setCurrentTime(platform::MediaTime::zero());
        // An invalid colour stands for leaving the background alone, so the first two cases see
        // the default.
        if (c.set.isValid())
            view->setVideoBackgroundColor(c.set);
        ticks->fire();
        auto* preview = view->pixelBufferDisplayView()->previewView();
        ASSERT_TRUE_SOON(!preview->presentedImage().isNull()
            && near(preview->presentedImage().pixel(32, 32), qRgb(255, 255, 255), 40));
        // Opaque and transparent black differ in alpha alone, which near() compares too.
        EXPECT_TRUE(near(preview->presentedImage().pixel(32, 3), c.band))
            << std::hex << preview->presentedImage().pixel(32, 3);
    }
}

// The delegate should hear of exactly two changes, the start and the stop at the end. Looping is
// on by default and has to be switched off, or the end would not stop the movie.
TEST_F(ZVKVideoRenderableViewTest, AMovieThatIsNotLoopedStopsAtItsEndAndTellsTheDelegate)
{
    struct Delegate : ZVKVideoRenderableViewDelegate {
        void renderableViewChangedPlayingState(ZVKVideoRenderableView* view) override
        {
            states.push_back(view->playing());
        }
        std::vector<bool> states;
    };
    ASSERT_TRUE(makeCountingMovie(path("short.mp4"), 1));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("short.mp4")), displayLink);
    auto delegate = std::make_shared<Delegate>();
    view->setDelegate(delegate);
    view->setLooped(false);
    view->setPlaying(true);
    ASSERT_TRUE_WITHIN(delegate->states.size() >= 2, 10000);
    EXPECT_EQ(delegate->states, (std::vector<bool> { true, false }));
    EXPECT_FALSE(view->playing());
    // The last of ten frames starts at 0.9 seconds.
    EXPECT_GE(view->currentTime().seconds(), 0.9);
}

TEST_F(ZVKVideoRenderableViewTest, AMovieReplacedWhileTheDisplayLinkDrawsEndsShowingTheLastOne)
{
    const struct {
        const char* file;
        const char* colour;
    } movies[] = { { "red.mp4", "red" }, { "blue.mp4", "blue" }, { "white.mp4", "white" } };
    for (const auto& movie : movies)
        ASSERT_TRUE(runFfmpeg({ "-f", "lavfi", "-i", QString("color=c=%1:s=64x36:r=10:d=2").arg(movie.colour), "-c:v",
            "libx264", "-pix_fmt", "yuv420p", path(movie.file) }));
    // The shared display link: its own thread pulls frames while this one swaps the movies.
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("red.mp4")));
    view->setGeometry(0, 0, 64, 36);
    window->show();
    for (int round = 0; round < 12; ++round) {
        // Even rounds choose red and odd ones blue. White does not appear until the end, so seeing
        // it proves that the last movie won over frames still on their way from earlier ones.
        view->setVideoURL(QUrl::fromLocalFile(path(movies[round % 2].file)));
        view->setPlaying(true);
        // Every other movie is replaced before its first pull, the others once pulls run.
        if (round % 2)
            ASSERT_TRUE_SOON(view->lastVideoFrame() != nullptr);
    }
    view->setVideoURL(QUrl::fromLocalFile(path("white.mp4")));
    view->setPlaying(true);
    auto* preview = view->pixelBufferDisplayView()->previewView();
    // Waits for the screen and the view's last frame together, since frames are pulled on another
    // thread and reach the two separately.
    ASSERT_TRUE_SOON(!preview->presentedImage().isNull()
        && near(preview->presentedImage().pixel(32, 18), qRgb(255, 255, 255)) && view->lastVideoFrame()
        && view->lastVideoFrame()->pixelBuffer());
    EXPECT_TRUE(view->playing());
    EXPECT_EQ(view->videoURL(), QUrl::fromLocalFile(path("white.mp4")));
}

namespace {

// Red (with a tone) dissolving into silent blue over a second: three seconds, built as an edit
// is, by the composition builder.
std::shared_ptr<ZVKOrbiskCompositionData> buildRedDissolvingToBlue(const QString& red, const QString& blue)
{
    if (!runFfmpeg({ "-f", "lavfi", "-i", "color=c=red:s=64x48:r=25:d=2", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
            red })
        || !runFfmpeg(
            { "-f", "lavfi", "-i", "color=c=blue:s=64x48:r=25:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", blue }))
        return nullptr;
    ZVKOrbiskCompositionBuilderParameters parameters;
    parameters.outputSize = { 64, 48 };
    // The transition stands between the two clips it joins. They overlap for its one second, so 2
    // + 2 - 1 = 3 seconds remain.
    parameters.compositionItems = { ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath(red.toStdString())),
        std::make_shared<ZVKTransitionCompositionItem>(
            ZVKCompositionTransitionTypeDissolve, platform::MediaTime::make(1, 1)),
        ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath(blue.toStdString())) };
    std::shared_ptr<ZVKOrbiskCompositionData> made;
    bool done = false;
    ZVKOrbiskCompositionBuilder::compositionWithParameters(std::move(parameters), [&](auto data, ZVKErrorRef) {
        made = data;
        done = true;
    });
    // Handles events until the builder's completion has run, for a minute at most. A failed build
    // gives a null result, which the caller has to check.
    QTest::qWaitFor([&] { return done; }, 60000);
    return made;
}

// Pixels are stored as blue, green, red, alpha, so red is at p[2]. In a 64 x 48 frame the centre
// is row 24, column 32, which is 24 * bytesPerRow + 128 bytes from the start.
QRgb centreOf(platform::PixelBuffer* frame)
{
    const std::uint8_t* p = frame->baseAddress() + std::size_t(frame->height() / 2) * std::size_t(frame->bytesPerRow())
        + std::size_t(frame->width() / 2) * 4;
    return qRgb(p[2], p[1], p[0]);
}

} // namespace

// Builds an edit with a dissolve and plays it as a view's movie, checking its frames, still and
// sound. It also separates the two roles of an asset: naming the movie to load and supplying the
// stills.
TEST_F(ZVKVideoRenderableViewTest, AnEditIsShownAsItsVideoCompositionDrawsItWithItsSound)
{
    const auto data = buildRedDissolvingToBlue(path("red.mp4"), path("blue.mp4"));
    ASSERT_TRUE(data && data->composition && data->videoComposition);
    const auto edit = CompositionAsset::create(*data->composition, data->videoComposition, data->audioMix);
    ASSERT_EQ(edit->duration(), platform::MediaTime::make(3, 1));
    EXPECT_TRUE(edit->path().empty());

    // An edit names no file: alone it loads no movie; with a URL beside it, it plays.
    auto* unnamed = new ZVKVideoRenderableView(window.get(), edit, displayLink);
    EXPECT_EQ(unnamed->player(), nullptr);
    EXPECT_EQ(unnamed->internalAsset(), nullptr);
    const auto file = ZVKAsset::assetWithPath(path("blue.mp4").toStdString());
    auto* named = new ZVKVideoRenderableView(window.get(), file, displayLink);
    EXPECT_EQ(named->videoURL(), QUrl::fromLocalFile(path("blue.mp4")));
    EXPECT_NE(named->player(), nullptr);

    // No edit.mp4 is written: the URL only gives the movie a name, and the pictures and sound come
    // from the edit beside it.
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("edit.mp4")), edit, displayLink);
    view->setGeometry(0, 0, 64, 48);
    window->show();
    ASSERT_NE(view->player(), nullptr);
    EXPECT_EQ(view->internalAsset(), edit);
    EXPECT_EQ(view->playerItem(), view->player()->currentItem());
    EXPECT_EQ(view->actualVideoSize(), (platform::Size { 64, 48 }));
    EXPECT_EQ(view->duration(), platform::MediaTime::make(3, 1));
    EXPECT_TRUE(view->containsAudioTrack());
    ASSERT_TRUE(view->isFirstFrameExist());

    struct Case {
        double at;
        bool (*expected)(QRgb);
    };
    // The three tests exclude one another: a pure colour needs the other channel below 60, while a
    // mixture needs both above 60, as half red and half blue gives about 127 each.
    const auto red = [](QRgb c) { return qRed(c) > 200 && qBlue(c) < 60; };
    const auto blue = [](QRgb c) { return qBlue(c) > 200 && qRed(c) < 60; };
    const auto between = [](QRgb c) { return qRed(c) > 60 && qBlue(c) > 60; };
    // Paused: each seek drops the frame, and a tick once the reader has it pulls the one at the new
    // time (the edit is read on the player's own thread).
    for (const Case& c : { Case { 0.5, +red }, Case { 1.5, +between }, Case { 2.5, +blue }, Case { 0.2, +red } }) {
        SCOPED_TRACE(c.at);
        // The dissolve runs from 1 to 2 seconds, so 0.5 is pure red, 1.5 is half way and 2.5 is
        // pure blue. The final 0.2 checks a seek backwards.
        view->setCurrentTime(platform::MediaTime::fromSeconds(c.at, 600));
        // The comma fires a tick before each look at the frame, so ticks go on until the reader
        // has delivered it.
        ASSERT_TRUE_SOON((ticks->fire(), view->lastVideoFrame() != nullptr));
        EXPECT_TRUE(c.expected(centreOf(view->lastVideoFrame()->pixelBuffer())))
            << std::hex << centreOf(view->lastVideoFrame()->pixelBuffer());
    }
    // On screen too, and in the still from its middle: the dissolve half way.
    view->setCurrentTime(platform::MediaTime::fromSeconds(1.5, 600));
    ticks->fire();
    auto* preview = view->pixelBufferDisplayView()->previewView();
    ASSERT_TRUE_SOON(!preview->presentedImage().isNull() && between(preview->presentedImage().pixel(32, 24)));
    bool completed = false;
    // The still is taken at half the duration, 3 / 2 = 1.5 seconds, in the middle of the dissolve.
    view->forceSnapshotUpdateWithCompletionHandler([&] { completed = true; });
    ASSERT_TRUE(completed);
    EXPECT_TRUE(between(view->snapshot().pixel(32, 24))) << std::hex << view->snapshot().pixel(32, 24);

    // The edit's sound: the red clip's tone plays from the start.
    SoundLevel level(*view->player());
    view->setCurrentTime(platform::MediaTime::zero());
    // The view was made with this movie and is therefore muted; without this the peak would stay
    // at zero.
    view->setMuted(false);
    view->setPlaying(true);
    ASSERT_TRUE_WITHIN(level.blocks() >= 20, 10000);
    EXPECT_GT(level.peak(), 0.05f);
    view->setPlaying(false);

    // The stills follow the asset given, the frames the movie loaded.
    named->setInternalAsset(edit);
    EXPECT_EQ(named->internalAsset(), edit);
    named->forceSnapshotUpdateWithCompletionHandler([] {});
    EXPECT_TRUE(between(named->snapshot().pixel(32, 24))) << std::hex << named->snapshot().pixel(32, 24);
    // The player still holds the blue file. Giving the view another asset changes where its stills
    // come from and does not reload the movie.
    EXPECT_EQ(named->playerItem()->asset(), file);
}
