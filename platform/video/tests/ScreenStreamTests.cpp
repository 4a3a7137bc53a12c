// One display of the test X server, split into two monitors, streamed as NV12 frames: the chosen
// monitor only, fitted, without the excluded process's windows; unchanged passes as idle samples;
// what the stream refuses, and a monitor unplugged while it is shared.
#include "platform/core/PixelFormat.h"
#include "platform/video/ScreenStream.h"
#include "testing/CoroutineRunner.h"
#include "testing/PaintedWindow.h"
#include "testing/XvfbMonitors.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace {

using platform::ScreenStream;
using FrameStatus = ScreenStream::FrameStatus;
using testing_support::waitUntil;

// BT.709 video-range luma of an sRGB colour.
int luma(const QColor& colour)
{
    // Black gives 16 and white 235. The red (220, 30, 30) used below has a weighted sum of 70.4,
    // so 16 + 60.5 + 0.5, cut to 76; the green (20, 200, 60) gives 146. The added 0.5 turns the
    // cut into rounding.
    return int(16 + 219 * (0.2126 * colour.red() + 0.7152 * colour.green() + 0.0722 * colour.blue()) / 255 + 0.5);
}

// What a stream hands over and why it stopped, from the stream's thread.
class Recorder : public ScreenStream::Output, public ScreenStream::Delegate {
public:
    void streamDidOutput(ScreenStream&, const platform::PixelBufferRef& frame, FrameStatus status) override
    {
        std::lock_guard lock(mutex);
        samples.push_back({ frame, status });
        // Runs with the mutex held, so a callback must not call count(), lastFrame() or
        // stopErrors() on the same recorder: std::mutex is not recursive and the thread would
        // block on itself.
        if (onSample)
            onSample();
    }
    void streamDidStop(ScreenStream&, const platform::Error& error) override
    {
        std::lock_guard lock(mutex);
        stops.push_back(error);
    }
    size_t count(FrameStatus status)
    {
        std::lock_guard lock(mutex);
        return size_t(std::count_if(samples.begin(), samples.end(), [&](auto& s) { return s.second == status; }));
    }
    // Searches from the newest sample back and skips those without a frame, so idle samples after
    // the last picture do not hide it. Null means that no picture has come yet.
    platform::PixelBufferRef lastFrame()
    {
        std::lock_guard lock(mutex);
        for (auto it = samples.rbegin(); it != samples.rend(); ++it)
            if (it->first)
                return it->first;
        return nullptr;
    }
    // Returns a copy made under the lock, so the caller can look through it while the stream's
    // thread goes on adding.
    std::vector<platform::Error> stopErrors()
    {
        std::lock_guard lock(mutex);
        return stops;
    }

    // Guards samples and stops, which the stream's thread fills while the test's thread polls
    // them.
    std::mutex mutex;
    std::vector<std::pair<platform::PixelBufferRef, FrameStatus>> samples;
    std::vector<platform::Error> stops;
    // Set before startCapture(), since the stream's thread reads it on every sample.
    std::function<void()> onSample;
};

using testing_support::paintedWindow;

// The right monitor as the screen lists it.
platform::ContentFilter rightOf(const testing_support::SplitScreenMonitors& monitors, bool excludeSelf)
{
    // Without a monitor named "right" the filter keeps its default display. The two checks below
    // then report the mismatch, but being EXPECTs they still let the caller have the filter.
    platform::ContentFilter filter;
    for (const auto& display : platform::X11CaptureConnection::open()->displays())
        if (display.name == "right")
            filter.display = display;
    EXPECT_EQ(filter.display.bounds.x, monitors.right().x());
    EXPECT_EQ(filter.display.bounds.width, monitors.right().width());
    // The painted windows belong to this process, so excluding its own pid takes them out of the
    // picture.
    if (excludeSelf)
        filter.excludedProcessIDs = { ::getpid() };
    return filter;
}

int centreLuma(const platform::PixelBufferRef& frame)
{
    // Plane 0 of NV12 holds one luma byte per pixel. Rows are bytesPerRow apart, which may be more
    // than the width: in a 640 x 720 frame the sample is at 360 * bytesPerRow + 320.
    return frame->data(0)[size_t(frame->height() / 2) * size_t(frame->bytesPerRow(0)) + size_t(frame->width() / 2)];
}

// Googletest builds a new fixture for each test, so a test that removes a monitor works on its own
// SplitScreenMonitors object and starts with an empty recorder.
class ScreenStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp() also keeps the test body from running, so the tests can use the
        // monitors without checking again.
        if (!monitors.isValid())
            GTEST_SKIP() << "needs xrandr and an X server with RandR 1.5 monitors";
    }
    testing_support::SplitScreenMonitors monitors;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(ScreenStreamTest, SharesTheChosenMonitorFittedAndLeavesTheExcludedProcessOut)
{
    // The lumas are 146 and 76, far enough apart that a tolerance of 3 tells the wrong monitor, or
    // a blend of both, from the right one.
    const QColor left(20, 200, 60), right(220, 30, 30);
    auto leftWindow = paintedWindow(monitors.left(), left);
    auto rightWindow = paintedWindow(monitors.right(), right);

    for (const bool excludeSelf : { false, true }) {
        // A new recorder for each pass, or the wait for a first frame would be met at once by a
        // frame of the pass before.
        recorder = std::make_shared<Recorder>();
        ScreenStream stream(rightOf(monitors, excludeSelf), { 640, 720, std::chrono::milliseconds(100) }, recorder);
        ASSERT_TRUE(stream.addStreamOutput(recorder));
        ASSERT_TRUE(stream.startCapture());
        ASSERT_TRUE(waitUntil([&] { return recorder->lastFrame() != nullptr; }));
        const auto frame = recorder->lastFrame();
        EXPECT_EQ(frame->pixelFormat(), platform::PixelFormat::nv12VideoRange);
        EXPECT_EQ(QSize(frame->width(), frame->height()), QSize(640, 720));
        // Video-range black is 16, not 0.
        if (excludeSelf) {
            // The window is left out: what lies under it shows (the bare root, black here).
            EXPECT_NEAR(centreLuma(frame), 16, 3);
        } else {
            EXPECT_NEAR(centreLuma(frame), luma(right), 3) << "the other monitor's colour is " << luma(left);
            // Its left edge is still the right monitor's, not a blend with the left one.
            EXPECT_NEAR(frame->data(0)[size_t(360) * size_t(frame->bytesPerRow(0))], luma(right), 3);
        }
        EXPECT_TRUE(stream.stopCapture());
    }

    // Under a reparenting window manager the top-level window is the manager's frame, without a
    // pid: the window of this process inside it still takes it out.
    rightWindow.reset();
    auto frame = paintedWindow(monitors.right(), right);
    // Both windows are red, so a capture that drops only the client would still show the frame's
    // red, luma 76, where 16 is expected.
    auto client = paintedWindow(QRect(monitors.right().topLeft() + QPoint(10, 10), QSize(100, 100)), right);
    // Qt puts the pid on its top-level windows; without it the frame looks like a window
    // manager's. QProcess::execute() returns a negative number when the tool cannot be started, so
    // a missing xprop or xdotool fails the test here instead of leaving the windows as they were.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xprop"),
                  { QStringLiteral("-id"), QString::number(frame->winId()), QStringLiteral("-remove"),
                      QStringLiteral("_NET_WM_PID") }),
        0);
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("xdotool"),
            { QStringLiteral("windowreparent"), QString::number(client->winId()), QString::number(frame->winId()) }),
        0);
    recorder = std::make_shared<Recorder>();
    ScreenStream stream(rightOf(monitors, true), { 640, 720, std::chrono::milliseconds(100) }, recorder);
    ASSERT_TRUE(stream.addStreamOutput(recorder));
    ASSERT_TRUE(stream.startCapture());
    ASSERT_TRUE(waitUntil([&] { return recorder->lastFrame() != nullptr; }));
    EXPECT_NEAR(centreLuma(recorder->lastFrame()), 16, 3) << "the frame was shared";
}

TEST_F(ScreenStreamTest, AnUnchangedDisplayPassesAsIdleSamplesUntilItChanges)
{
    auto window = paintedWindow(monitors.right(), QColor(40, 40, 200));
    ScreenStream stream(rightOf(monitors, false), { 320, 360, std::chrono::milliseconds(50) }, recorder);
    ASSERT_TRUE(stream.addStreamOutput(recorder));
    ASSERT_TRUE(stream.startCapture());
    // Three idle samples prove that the stream keeps ticking on a still display; only then does a
    // count of one complete frame mean that the unchanged picture was not sent again.
    ASSERT_TRUE(waitUntil([&] { return recorder->count(FrameStatus::idle) >= 3; }));
    EXPECT_EQ(recorder->count(FrameStatus::complete), 1u);
    for (const auto& [frame, status] : recorder->samples)
        EXPECT_EQ(frame != nullptr, status == FrameStatus::complete);

    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(230, 230, 230));
    window->setPalette(palette);
    // Only queues the repaint. It is painted by the event loop that the waitUntil() below runs.
    window->update();
    // Exactly two: the repaint has to arrive as one new frame. The luma then goes from about 60
    // for the blue to 214 for the light grey.
    ASSERT_TRUE(waitUntil([&] { return recorder->count(FrameStatus::complete) == 2; }));
    EXPECT_NEAR(centreLuma(recorder->lastFrame()), luma(QColor(230, 230, 230)), 3);

    // The stream may go with its owner's last reference inside its own callback.
    auto owned = std::make_shared<ScreenStream>(
        rightOf(monitors, false), ScreenStream::Configuration { 32, 32, std::chrono::milliseconds(20) }, recorder);
    auto last = std::make_shared<Recorder>();
    std::shared_ptr<ScreenStream> holder = owned;
    // The callback drops a reference to the stream that is calling it, on the stream's own thread.
    last->onSample = [&] { holder.reset(); };
    ASSERT_TRUE(owned->addStreamOutput(last));
    ASSERT_TRUE(owned->startCapture());
    // When the first sample comes after this line, holder is the last reference, and the stream is
    // destroyed inside its call to streamDidOutput().
    owned.reset();
    ASSERT_TRUE(waitUntil([&] { return !holder; }));
    // The condition never holds, so this just runs the event loop for 100 ms, five intervals of 20
    // ms. A stream that outlived its last reference would add samples in that time.
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(last->samples.size(), 1u);
}

TEST_F(ScreenStreamTest, RefusesWhatItCannotDoAndStopsWhenItsMonitorGoes)
{
    // An ASSERT leaves only this lambda, so the test goes on with the next refusal. It comes first
    // because error() is read only from a result that failed.
    auto expectError = [](const platform::Result<void>& result, ScreenStream::ErrorCode code, const char* what) {
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().domain, "ScreenStream") << what;
        EXPECT_EQ(result.error().code, code) << what << ": " << result.error().message.toStdString();
    };
    {
        platform::ContentFilter elsewhere = rightOf(monitors, false);
        elsewhere.xDisplay = ":9999";
        expectError(ScreenStream(elsewhere, { 64, 64 }, {}).startCapture(), ScreenStream::displayUnavailable,
            "a display that does not open");
        // Keeps the name and size of a real monitor and moves only its left edge, so the position
        // alone has to cause the refusal.
        platform::ContentFilter offScreen = rightOf(monitors, false);
        offScreen.display.bounds.x = 100000;
        expectError(ScreenStream(offScreen, { 64, 64 }, {}).startCapture(), ScreenStream::displayUnavailable,
            "a monitor off the screen");
        // The display is a valid one here, which leaves the zero size as the reason, and the code
        // differs from that of a missing display.
        expectError(ScreenStream(rightOf(monitors, false), { 0, 0 }, {}).startCapture(), ScreenStream::captureFailed,
            "no frame size");
    }
    ScreenStream stream(rightOf(monitors, false), { 64, 72, std::chrono::milliseconds(50) }, recorder);
    // The refused calls must leave the stream usable, as this same object is started further down.
    expectError(stream.stopCapture(), ScreenStream::notRunning, "a stop before the start");
    // The recorder is already the stream's delegate, which does not make it an output.
    expectError(stream.removeStreamOutput(*recorder), ScreenStream::outputUnknown, "an output never added");
    ASSERT_TRUE(stream.addStreamOutput(recorder));
    // A stream takes one output. The second is refused with alreadyStarted even though capture has
    // not begun.
    expectError(stream.addStreamOutput(std::make_shared<Recorder>()), ScreenStream::alreadyStarted, "a second output");
    ASSERT_TRUE(stream.startCapture());
    expectError(stream.startCapture(), ScreenStream::alreadyStarted, "a second start");
    // Waits for a real picture first, so that the stop below comes from a running capture and not
    // from a failed start.
    ASSERT_TRUE(waitUntil([&] { return recorder->count(FrameStatus::complete) >= 1; }));

    // The monitor is unplugged: the stream ends by itself and says so once.
    monitors.removeRight();
    ASSERT_TRUE(waitUntil([&] { return !recorder->stopErrors().empty(); }));
    // Four more intervals of 50 ms, in which a second stop report would show up.
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(recorder->stopErrors().size(), 1u);
    EXPECT_EQ(recorder->stopErrors().front().code, ScreenStream::displayRemoved);
    expectError(stream.stopCapture(), ScreenStream::notRunning, "a stop after the stream ended");
}

// A filter leaves out the trees under its processes: a child, and a child of that child whose
// name has spaces and parentheses, as /proc names them; never a parent or a stranger.
TEST(ContentFilterProcesses, TheTreeUnderAnExcludedProcessIsExcludedAndNothingAbove)
{
    QTemporaryDir folder;
    // A /proc stat line puts the name in parentheses before the state and the parent's pid, here
    // like "123 (a) b (c) S 122". Only the last closing parenthesis ends the name; cutting at the
    // first one would read the wrong fields.
    const QString oddName = folder.filePath(QStringLiteral("a) b (c"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), oddName));
    QProcess child;
    // The shell gets the odd name as $0, quoted because of its spaces, starts it in the background
    // and prints its pid. The wait keeps the shell alive; if it ended, the sleeper would get
    // another parent and leave the tree under test.
    child.start(
        QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("\"$0\" 30 & echo $!; wait"), oddName });
    ASSERT_TRUE(child.waitForReadyRead(10000));
    const qint64 shell = child.processId();
    const qint64 grandchild = child.readLine().trimmed().toLongLong();
    // toLongLong() gives 0 for text that is not a number, so this also catches a shell that
    // printed something else.
    ASSERT_GT(grandchild, 0);

    platform::ContentFilter self;
    self.excludedProcessIDs = { ::getpid() };
    platform::ContentFilter shellOnly;
    shellOnly.excludedProcessIDs = { shell };
    const platform::ContentFilter none;
    // The rows refer to the filters above by reference and do not copy them. The pid 0x3fffffff is
    // 1073741823, beyond the 4194304 that Linux allows at most, so no process can have it.
    const struct {
        const char* name;
        const platform::ContentFilter& filter;
        std::int64_t pid;
        bool excluded;
    } cases[] = {
        { "itself", self, ::getpid(), true },
        { "its child", self, shell, true },
        { "its child's child, oddly named", self, grandchild, true },
        { "its parent", self, ::getppid(), false },
        { "init", self, 1, false },
        { "no such process", self, 0x3fffffff, false },
        { "no pid", self, -1, false },
        { "the child's own child", shellOnly, grandchild, true },
        { "the child's parent", shellOnly, ::getpid(), false },
        { "an empty filter", none, ::getpid(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.filter.excludesProcess(c.pid), c.excluded) << c.name;
    // Ends the shell only. The sleeper gets its own signal below, or it would run on for the rest
    // of its 30 seconds.
    child.kill();
    child.waitForFinished(5000);
    ::kill(pid_t(grandchild), SIGTERM);
}

} // namespace
