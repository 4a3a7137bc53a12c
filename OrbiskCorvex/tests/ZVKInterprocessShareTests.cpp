/*
 * Tests an input that receives video frames from another process. A Python peer takes text
 * commands, writes pixels to a shared memory segment and announces the segment's id and size on a
 * named channel; the input checks the announcement, then either pushes the frame to its listeners
 * or counts it as ignored. State 1 means listening and state 2 means frames are arriving. The
 * peer's reply says only that the command was carried out, so tests wait for the effect on the
 * input before checking the rest.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputInterprocessShare.h"
#include "OrbiskCorvex/tests/ZVKInputsTestSupport.h"
#include "platform/core/ManualClock.h"
#include "platform/engine/SharedFrameWire.h"
#include "testing/Peer.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace inputtest;

namespace {

// Tests run side by side on one session bus and one /dev/shm: channels and ids are per process.
std::string channel(const std::string& name)
{
    // In process 1234, "red" becomes "test1234red".
    return "test" + std::to_string(getpid()) + name;
}

std::uint32_t surfaceID(int k)
{
    // Gives each process a block of 64 ids: process 1234 with k = 3 uses 78979. Keep k below 64,
    // or the ids run into those of the next process. The tests here use 1 to 7 singly and 10 to 22
    // for the table of bad announcements.
    return std::uint32_t(getpid()) * 64 + std::uint32_t(k);
}

QByteArray command(const std::string& text)
{
    return QByteArray::fromStdString(text);
}

struct ZVKInterprocessShareTest : ::testing::Test {
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so tests may take a live sender
        // for granted.
        ASSERT_TRUE(sender.isRunning());
        recorder = std::make_shared<FrameRecorder>();
    }

    // Every input made here reports to the one recorder of the fixture. A test that must tell two
    // inputs apart needs a second recorder.
    std::shared_ptr<ZVKBlendoraInputInterprocessShare> listeningInput(
        const std::string& name, std::shared_ptr<platform::TickClock> clock = nullptr)
    {
        auto input = ZVKBlendoraInputInterprocessShare::initWithChannelName(channel(name), std::move(clock));
        EXPECT_TRUE(input->isListening());
        input->addVideoListener(recorder);
        return input;
    }

    std::string frame(const std::string& name, int id, int w, int h, const char* bgra, const std::string& shown = "")
    {
        // For process 1234, frame("first", 1, 64, 48, "10 20 30 255") gives "frame test1234first
        // 78977 64 48 10 20 30 255", with the colour in BGRA order.
        return "frame " + channel(name) + " " + std::to_string(surfaceID(id)) + " " + std::to_string(w) + " "
            + std::to_string(h) + " " + bgra + (shown.empty() ? "" : " " + shown);
    }

    testing_support::Peer sender { QStringLiteral("sharedframes/sender.py") };
    std::shared_ptr<FrameRecorder> recorder;
};

TEST_F(ZVKInterprocessShareTest, FirstFrameMovesTheStateToTwoWithTheSendersPixels)
{
    auto input = listeningInput("first");
    EXPECT_EQ(input->state(), 1u);
    EXPECT_EQ(input->name(), "Interprocess Share");
    EXPECT_EQ(input->channelNotificationName(), "com.orbisk.corvex." + channel("first"));
    EXPECT_EQ(input->retainedVideoFrame(), nullptr);

    ASSERT_EQ(sender.request(command(frame("first", 1, 64, 48, "10 20 30 255"))), "ok");
    ASSERT_EQ_SOON(recorder->count(), 1u);
    // Read without another wait: the test relies on the state and the retained frame being up to
    // date once the recorder has the frame.
    EXPECT_EQ(input->state(), 2u);
    const auto pushed = recorder->frames().front();
    EXPECT_EQ(pushed->width(), 64);
    EXPECT_EQ(pushed->height(), 48);
    EXPECT_TRUE(isSolid(*pushed, 10, 20, 30, 255));
    EXPECT_EQ(input->retainedVideoFrame(), pushed);
}

TEST_F(ZVKInterprocessShareTest, AnnouncementsThatDoNotHoldUpChangeNothing)
{
    struct Case {
        const char* what;
        std::vector<std::string> steps; // {channel} and {id} are filled in
    };
    // Most cases first write a good 8 x 8 segment under a different channel, so the input under
    // test does not hear of it, and then announce it wrongly on the right channel. That way only
    // the named defect can be the reason for refusal. For instance, 8 x 4 would fit in the segment
    // but contradicts its header, and 16385 is one past the largest side.
    const std::vector<Case> cases = {
        { "width 0", { "frame {other} {id} 8 8 1 2 3 255", "announce {channel} {id} 0 8" } },
        { "height 0", { "frame {other} {id} 8 8 1 2 3 255", "announce {channel} {id} 8 0" } },
        { "surface id 0", { "announce {channel} 0 8 8" } },
        { "NaN width", { "frame {other} {id} 8 8 1 2 3 255", "announce {channel} {id} nan 8" } },
        { "infinite height", { "frame {other} {id} 8 8 1 2 3 255", "announce {channel} {id} 8 inf" } },
        { "fractional width", { "frame {other} {id} 8 8 1 2 3 255", "announce {channel} {id} 7.5 8" } },
        { "over 16384", { "frame {other} {id} 8 8 1 2 3 255", "announce {channel} {id} 16385 1" } },
        { "larger than the segment", { "frame {other} {id} 8 8 1 2 3 255", "announce {channel} {id} 16 16" } },
        { "size other than the header's", { "frame {other} {id} 8 8 1 2 3 255", "announce {channel} {id} 8 4" } },
        { "no such segment", { "announce {channel} {id} 8 8" } },
        { "segment shrunk after writing",
            { "frame {other} {id} 8 8 1 2 3 255", "truncate {id} 100", "announce {channel} {id} 8 8" } },
        { "sender still writing", { "frame {other} {id} 8 8 1 2 3 255", "hold {id}", "announce {channel} {id} 8 8" } },
        { "segment of another user",
            { "frame {other} {id} 8 8 1 2 3 255", "chown {id} 65534", "announce {channel} {id} 8 8" } },
    };
    int k = 9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++k;
        // A new input per case starts its ignored count at zero, so exactly one is expected each
        // time.
        auto input = listeningInput("bad" + std::to_string(k));
        bool skipped = false;
        for (std::string step : c.steps) {
            auto fill = [&](const std::string& key, const std::string& value) {
                // Searches from the start after each replacement, so a value must never contain
                // its own key or the loop would not end.
                for (auto at = step.find(key); at != std::string::npos; at = step.find(key))
                    step.replace(at, key.size(), value);
            };
            fill("{channel}", channel("bad" + std::to_string(k)));
            fill("{other}", channel("elsewhere"));
            fill("{id}", std::to_string(surfaceID(k)));
            const auto reply = sender.request(command(step));
            // Changing a file's owner usually needs privileges, so the peer may refuse. The
            // announcement that follows then names a perfectly good segment and may push a frame
            // into the shared recorder; keep this case last, or later checks for zero frames could
            // fail.
            skipped = skipped || reply == "denied";
            ASSERT_TRUE(reply == "ok" || reply == "denied") << step << ": " << reply.toStdString();
        }
        if (skipped)
            continue; // not allowed to give a file away here
        // This wait has to come first. It shows that the announcement was handled; without it the
        // checks below would pass simply because nothing had arrived yet.
        ASSERT_EQ_SOON(input->ignoredNotificationsCount(), 1u);
        EXPECT_EQ(input->state(), 1u);
        EXPECT_EQ(input->retainedVideoFrame(), nullptr);
        EXPECT_EQ(recorder->count(), 0u);
        input->removeVideoListener(recorder);
    }
}

// Anyone can make a fifo under a segment's name. The input neither waits on it for a writer (which
// would stop every later frame and the input's own end) nor reads it.
TEST_F(ZVKInterprocessShareTest, AFifoUnderASegmentsNameIsSkippedWithoutWaiting)
{
    auto input = listeningInput("fifo");
    // A fifo left by an earlier run with the same process id would make mkfifo fail, so the name
    // is cleared first.
    const std::string path = "/dev/shm" + platform::sharedframe::segmentName(getuid(), surfaceID(6));
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Removed before the input ends; opening its other end frees a reader stuck in opening it, so
    // that a failure here cannot hang the run.
    struct Fifo {
        std::string path;
        ~Fifo()
        {
            // With O_NONBLOCK this open fails at once when nobody is reading, so the cleanup
            // itself cannot hang.
            if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                ::close(fd);
            ::unlink(path.c_str());
        }
    } fifo { path };

    ASSERT_EQ(
        sender.request(command("announce " + channel("fifo") + " " + std::to_string(surfaceID(6)) + " 8 8")), "ok");
    ASSERT_EQ_SOON(input->ignoredNotificationsCount(), 1u);
    // A good frame afterwards shows that the input still serves its channel and is not stuck on
    // the fifo.
    ASSERT_EQ(sender.request(command(frame("fifo", 7, 8, 8, "1 2 3 255"))), "ok");
    ASSERT_EQ_SOON(recorder->count(), 1u);
    EXPECT_EQ(input->state(), 2u);
}

// The sender rewrites one large segment as fast as it can while the input reads it: every
// frame pushed is wholly black or wholly white.
TEST_F(ZVKInterprocessShareTest, FramesReadWhileTheSenderWritesAreNeverTorn)
{
    auto input = listeningInput("flip");
    constexpr int kFrames = 200;
    ASSERT_EQ(sender.request(command("flip " + channel("flip") + " " + std::to_string(surfaceID(2)) + " 512 512 "
                                 + std::to_string(kFrames)),
                  std::chrono::seconds(60)),
        "ok");
    // Every announcement ends up either pushed or ignored, so the two counts must add up to 200. A
    // read that collides with a write may be ignored, but at least one frame has to get through.
    ASSERT_TRUE_WITHIN(recorder->count() + input->ignoredNotificationsCount() == kFrames, 30000);
    EXPECT_GT(recorder->count(), 0u);
    // A torn frame would mix black and white rows and fail both comparisons.
    for (const auto& frame : recorder->frames())
        ASSERT_TRUE(isSolid(*frame, 0, 0, 0, 255) || isSolid(*frame, 255, 255, 255, 255));
}

TEST_F(ZVKInterprocessShareTest, TenQuietSecondsOnTheChannelMoveTheStateBackToOne)
{
    auto clock = std::make_shared<platform::ManualClock>();
    auto input = listeningInput("quiet", clock);
    ASSERT_EQ(sender.request(command(frame("quiet", 3, 16, 16, "1 2 3 255"))), "ok");
    // Wait for state 2 before moving the clock; otherwise the ten seconds could pass before the
    // frame arrives and the quiet period would start too late.
    ASSERT_EQ_SOON(input->state(), 2u);
    // Exactly ten seconds is already enough, and the manual clock makes the test independent of
    // real time.
    clock->advance(std::chrono::seconds(10));
    ASSERT_EQ_SOON(input->state(), 1u);
    // The next frame starts it again.
    ASSERT_EQ(sender.request(command(frame("quiet", 3, 16, 16, "1 2 3 255"))), "ok");
    ASSERT_EQ_SOON(input->state(), 2u);
    EXPECT_EQ(recorder->count(), 2u);
}

TEST_F(ZVKInterprocessShareTest, TwoChannelsOnlyHearTheirOwnFrames)
{
    auto red = listeningInput("red");
    auto blueRecorder = std::make_shared<FrameRecorder>();
    // Built directly, because listeningInput would attach the recorder that red uses.
    auto blue = ZVKBlendoraInputInterprocessShare::initWithChannelName(channel("blue"));
    blue->addVideoListener(blueRecorder);
    ASSERT_EQ(sender.request(command(frame("red", 4, 8, 8, "0 0 255 255"))), "ok");
    ASSERT_EQ(sender.request(command(frame("blue", 5, 8, 8, "255 0 0 255"))), "ok");
    ASSERT_EQ_SOON(recorder->count(), 1u);
    ASSERT_EQ_SOON(blueRecorder->count(), 1u);
    EXPECT_TRUE(isSolid(*red->retainedVideoFrame(), 0, 0, 255, 255));
    EXPECT_TRUE(isSolid(*blue->retainedVideoFrame(), 255, 0, 0, 255));
    // Frames for the other channel are not heard at all, rather than heard and refused.
    EXPECT_EQ(red->ignoredNotificationsCount() + blue->ignoredNotificationsCount(), 0u);
}

TEST(ZVKInterprocessShareDefaults, DefaultChannelAndKeysAreTheWireNames)
{
    // These strings are shared with the sending side, so changing one breaks delivery between
    // processes even though everything still builds.
    auto input = ZVKBlendoraInputInterprocessShare::init();
    EXPECT_EQ(input->channelName(), "ZVKDefaultIPCChannel");
    EXPECT_EQ(input->channelNotificationName(), "com.orbisk.corvex.ZVKDefaultIPCChannel");
    EXPECT_STREQ(kShareOutputNotificationIOSurfaceIDKey, "IOSurfaceIDKey");
    EXPECT_STREQ(kShareOutputNotificationWidthKey, "width");
    EXPECT_STREQ(kShareOutputNotificationHeightKey, "height");
}

} // namespace
