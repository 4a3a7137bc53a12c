// A new user's main path, end to end: scripts/run starts the local companion service and the
// built program; the demo user signs in, calls the companion and speaks into the microphone; the
// companion's spoken answer reaches the speaker while its lips move; quitting leaves nothing
// running.
#include "KalvoCompanion/app/tests/VoiceCallFixture.h"

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

TEST_F(VoiceCallTest, ScriptsRunSignsInTheDemoUserAndQuittingStopsEverythingItStarted)
{
    ASSERT_TRUE(signInAndOpenTheCompanion());
    quitLeavesNothingRunning();
}

TEST_F(VoiceCallTest, TheCompanionAnswersSpeechAloudWithMovingLipsAndQuittingLeavesNothingRunning)
{
    const auto speech
        = testing_support::spokenText(QStringLiteral("Hello Astra. What can you tell me about the stars?"), 48000);
    ASSERT_TRUE(speech) << "espeak-ng";
    // The program plays into a sink of its own, so that no other test's sound counts as hers.
    testing_support::ExtraSink sink("voice_call_speaker");
    m_environment.insert(QStringLiteral("PULSE_SINK"), QString::fromStdString(sink.name));
    testing_support::MonitorRecorder speaker(
        platform::sharedPulseContext(), QString::fromStdString(sink.name + ".monitor"));
    ASSERT_TRUE(speaker.isValid());
    const auto companion = signInAndOpenTheCompanion();
    ASSERT_TRUE(companion);

    // Her face sits in the middle of the window. Until her video is prepared the download
    // overlay and her preview show there, so her still face is taken once lip-sync is ready:
    // a drawn frame (not of one colour) that her idle loop keeps showing (her video is a still).
    const int side = std::min(companion->width(), companion->height()) / 2;
    const QRect face(companion->center() - QPoint(side / 2, side / 2), QSize(side, side));
    ASSERT_TRUE(waitForOutput("Lip-sync model:", 240s)) << log();
    QByteArray still;
    Motion idle;
    ASSERT_TRUE(waitUntil(
        [&] {
            output();
            const auto frames = grab(face, 1, false);
            if (frames.isEmpty())
                return false;
            const auto* pixels = reinterpret_cast<const uchar*>(frames[0].constData());
            const auto [darkest, brightest] = std::minmax_element(pixels, pixels + frames[0].size());
            if (*brightest - *darkest <= 64)
                return false;
            still = frames[0];
            const auto seen = motion(face, still);
            if (!seen)
                return false;
            idle = *seen;
            return idle.fromStill < 0.01 && idle.moving < 0.01;
        },
        120s))
        << "her face does not settle: " << idle.fromStill << " from the frame before and " << idle.moving << " moving\n"
        << log();
    for (int sample = 0; sample < 2; ++sample) {
        const auto seen = motion(face, still);
        ASSERT_TRUE(seen) << "the window cannot be grabbed";
        idle.fromStill = std::max(idle.fromStill, seen->fromStill);
        idle.moving = std::max(idle.moving, seen->moving);
    }

    // Call: the session socket and the live companion become ready.
    const auto call = button(*companion, QColor(255, 68, 58));
    ASSERT_TRUE(call) << "no call button\n" << log();
    click(*call);
    ASSERT_TRUE(waitForOutput("live session: ready", 60s)) << log();
    const size_t silentUntil = speaker.size();
    auto answerIsHeard = [&] {
        const auto heard = speaker.samples();
        return heard.size() > silentUntil + 2400
            && testing_support::rms(heard, heard.size() - 2400, heard.size()) > 0.02;
    };
    // While she speaks her mouth is drawn apart from her still face and moves with her voice.
    Motion speaking;
    auto lipsMove
        = [&] { return speaking.fromStill > 2 * idle.fromStill + 0.005 && speaking.moving > 2 * idle.moving + 0.005; };
    {
        // The user speaks until the companion has heard a whole utterance and answered.
        testing::MicrophoneVoice voice(testing::MicrophoneVoice::pipe(), speech->bytes());
        ASSERT_TRUE(waitForOutput("live session: answered", 90s)) << log();
        voice.fallSilent();
        // Her answer is heard on the speaker, and her lips move while it plays.
        bool heard = false;
        waitUntil(
            [&] {
                output();
                if (!answerIsHeard())
                    return false;
                heard = true;
                // No other window of hers (the writer's) may hide her face.
                raise(QStringLiteral("Kalvo Companion"), *companion);
                if (const auto seen = motion(face, still)) {
                    speaking.fromStill = std::max(speaking.fromStill, seen->fromStill);
                    speaking.moving = std::max(speaking.moving, seen->moving);
                }
                return lipsMove();
            },
            60s);
        ASSERT_TRUE(heard) << "no answer on the speaker\n" << log();
    }
    EXPECT_TRUE(lipsMove()) << "lips: " << speaking.fromStill << " from her still face and " << speaking.moving
                            << " moving, against " << idle.fromStill << " and " << idle.moving << " while idle\n"
                            << log();
    // The player's own account once the answer has played: lip-synced frames were drawn.
    EXPECT_TRUE(waitUntil(
        [&] {
            static const QRegularExpression drawn(QStringLiteral("Lip-synced answer: ([1-9][0-9]*) frames drawn"));
            return drawn.match(QString::fromUtf8(output())).hasMatch();
        },
        60s))
        << log();
    EXPECT_LT(testing_support::rms(speaker.samples(), 0, silentUntil), 1e-3) << "sound before the answer";
    EXPECT_TRUE(output().contains("session socket: mentor.update-transcript")) << log();
    // Her function call after the first answer: the writer's text opens in a window of its own,
    // and the call is answered.
    EXPECT_TRUE(waitUntil([&] { return window(QStringLiteral("The Planets Of The Solar System")).has_value(); }, 60s))
        << log();
    EXPECT_TRUE(waitForOutput("live session: function output for call-1", 60s)) << log();

    quitLeavesNothingRunning();
    // Quitting ends the session as the user's end does.
    EXPECT_TRUE(output().contains("live session closed (1001)")) << log();
}

} // namespace
} // namespace kalvo
