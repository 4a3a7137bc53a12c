/*
 * Checks that call tones repeat, stop and can be started again, and that the bundled ones really
 * sound. Most of it runs on a manager whose sounds come from the fixture's factory: each play or
 * stop of such a sound is written to one shared log, and the tests read timing and identity from
 * there. The last test uses the manager's own sounds instead and looks for the playback stream
 * with pactl, so it needs a running sound server.
 */
#include "KalvoCompanion/calls/CallSoundsManager.h"
#include "testing/CoroutineRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;

// Records every play with the time and the instance that played.
struct PlayLog {
    QElapsedTimer clock;
    // The pointer serves only to tell one sound instance from another; it is never followed.
    std::vector<std::pair<const void*, qint64>> plays;
    int stops = 0;
};

// Play returns at once and duration merely claims a length, so the gaps in the log come from the
// manager's own scheduling. The log is borrowed and has to outlive the sound.
class RecordedSound : public CallSound {
public:
    RecordedSound(PlayLog* log, std::chrono::milliseconds length)
        : log(log)
        , length(length)
    {
    }
    void play() override { log->plays.emplace_back(this, log->clock.elapsed()); }
    void stop() override { ++log->stops; }
    std::chrono::milliseconds duration() const override { return length; }
    PlayLog* log;
    std::chrono::milliseconds length;
};

// The manager is declared last, so the log and the names its factory writes to are built before it
// and destroyed after it.
struct SoundsTest : ::testing::Test {
    SoundsTest()
        : manager([this](const QString& name) -> std::unique_ptr<CallSound> {
            // The name is noted before the sound is refused, so failed requests are counted as
            // well.
            names << name;
            if (name == missing)
                return nullptr;
            return std::make_unique<RecordedSound>(&log, std::chrono::milliseconds(100));
        })
    {
        log.clock.start();
        // With the 100 ms length this makes one step 200 ms.
        manager.silenceAfterPlay = std::chrono::milliseconds(100);
    }
    PlayLog log;
    QStringList names;
    QString missing;
    CallSoundsManager manager;
};

TEST_F(SoundsTest, aToneRepeatsAfterItsLengthAndTheSilenceUntilStopped)
{
    manager.startRingbackSound();
    ASSERT_TRUE(waitUntil([&] { return log.plays.size() == 3; }));
    EXPECT_EQ(names, QStringList { "Ping" });
    // The 195 leaves 5 ms of timer leeway below the 200 ms step. There is no upper bound, since a
    // busy machine may delay a play.
    for (size_t i = 1; i < log.plays.size(); ++i)
        EXPECT_GE(log.plays[i].second - log.plays[i - 1].second, 195) << "length plus silence apart";

    manager.stopRingbackSound();
    EXPECT_EQ(manager.ringbackSoundLoop(), nullptr);
    EXPECT_EQ(log.stops, 1);
    const auto played = log.plays.size();
    // The step that was scheduled comes within a length and a silence (200 ms); let it come.
    waitUntil([] { return false; }, std::chrono::milliseconds(450));
    EXPECT_EQ(log.plays.size(), played) << "the scheduled step finds the loop stopped";
    manager.stopRingbackSound();
    manager.stopIncomingCallSound();
    EXPECT_EQ(log.stops, 1) << "stopping a silent tone does nothing";
}

TEST_F(SoundsTest, aSecondStartKeepsOneLoopAndAMissingToneEndsAtOnce)
{
    manager.startIncomingCallSound();
    manager.startIncomingCallSound();
    ASSERT_TRUE(waitUntil([&] { return log.plays.size() >= 3; }));
    for (const auto& play : log.plays)
        EXPECT_EQ(play.first, log.plays.front().first) << "one loop plays";
    // A single request shows that the second start neither made another sound nor replaced the
    // first.
    EXPECT_EQ(names, QStringList { "Submarine" });
    manager.stopIncomingCallSound();

    // The factory reads this at each request, so it takes effect from the next start on.
    missing = "Ping";
    log.plays.clear();
    manager.startRingbackSound();
    // A tone that can't be had leaves a loop object that is not active, whereas a stopped tone
    // leaves no loop at all.
    ASSERT_NE(manager.ringbackSoundLoop(), nullptr);
    EXPECT_FALSE(manager.ringbackSoundLoop()->isLoopActive);
    EXPECT_TRUE(log.plays.empty());
    manager.startRingbackSound();
    EXPECT_EQ(names.count("Ping"), 2) << "an ended loop can be started anew";
}

// The bundled tones play through the sound server into its default sink.
TEST(CallSounds, theBundledTonesReachTheSoundServer)
{
    for (const char* name : { "Submarine", "Ping" }) {
        const auto sound = CallSoundsManager::bundledSound(name);
        ASSERT_TRUE(sound) << name;
        EXPECT_GT(sound->duration().count(), 300) << name;
        EXPECT_LT(sound->duration().count(), 2000) << name;
    }
    EXPECT_FALSE(CallSoundsManager::bundledSound("Glass"));

    CallSoundsManager manager;
    manager.startIncomingCallSound();
    const QString pid = QString::number(QCoreApplication::applicationPid());
    // The stream may take a while to be listed, so pactl is asked repeatedly for up to 10 s. The
    // closing quote in the search keeps process 12 from matching 123.
    const bool streamed = waitUntil(
        [&] {
            QProcess pactl;
            pactl.start("pactl", { "list", "sink-inputs" });
            pactl.waitForFinished(5000);
            return QString::fromUtf8(pactl.readAllStandardOutput())
                .contains("application.process.id = \"" + pid + "\"");
        },
        std::chrono::seconds(10));
    manager.stopIncomingCallSound();
    EXPECT_TRUE(streamed) << "no playback stream of this process";
}

} // namespace
} // namespace kalvo
