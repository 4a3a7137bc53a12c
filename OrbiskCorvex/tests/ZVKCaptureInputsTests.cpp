/*
 * Puts solid-colour windows on an X test display from a separate process and checks what the
 * desktop and window inputs capture of them. A recorder added as a listener collects the frames,
 * and the tests wait until the newest one has the expected size and colours. Windows are created
 * with r g b, while pixels are compared as B, G, R, A, so red reads { 0, 0, 255, 255 }. Window
 * positions count from the top of the screen, but frames of window objects count from its bottom.
 * The last test brings a window and a frame from another process together in one mixer.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDesktop.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureWindow.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputInterprocessShare.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraSilenceInput2.h"
#include "OrbiskCorvex/core/utilities/X11Window.h"
#include "OrbiskCorvex/tests/ZVKInputsTestSupport.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"
#include "testing/Peer.h"
#include "testing/WaitChecks.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace inputtest;

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Solid-colour windows on the test display, from a python3-xlib peer.
struct Windows {
    // Lives as long as the struct. X normally destroys a client's windows when its connection
    // closes, so each test starts with its own set.
    testing_support::Peer peer { QStringLiteral("x11windows/windows.py") };

    // The new window's id; colours are r g b.
    std::uint32_t create(int x, int y, int w, int h, int r, int g, int b, std::uint32_t parent = 0)
    {
        QByteArray line
            = QStringLiteral("create %1 %2 %3 %4 %5 %6 %7").arg(x).arg(y).arg(w).arg(h).arg(r).arg(g).arg(b).toUtf8();
        // A parent of 0 means a top-level window, and the peer is then sent no parent at all.
        if (parent)
            line += " " + QByteArray::number(parent);
        const auto reply = peer.request(line);
        EXPECT_TRUE(reply.startsWith("ok ")) << reply.toStdString();
        // The reply is "ok " and the id, so the number starts at the fourth character. Text that
        // is no number gives 0, after the expectation above has already failed.
        return reply.mid(3).toUInt();
    }
    // For verbs that need only a window id. It returns when the peer has replied; the input under
    // test may notice the change later, so callers wait for the effect.
    void command(const char* verb, std::uint32_t window)
    {
        EXPECT_EQ(peer.request(QByteArray(verb) + " " + QByteArray::number(window)), "ok");
    }
    // As usual in X, the position is relative to the window's parent: the screen for a top-level
    // window, the enclosing window for a child.
    void configure(std::uint32_t window, int x, int y, int w, int h)
    {
        EXPECT_EQ(
            peer.request(QStringLiteral("configure %1 %2 %3 %4 %5").arg(window).arg(x).arg(y).arg(w).arg(h).toUtf8()),
            "ok");
    }
    // The title comes last on the line because it may contain spaces.
    void setTitle(std::uint32_t window, const std::string& title)
    {
        EXPECT_EQ(peer.request("title " + QByteArray::number(window) + " " + QByteArray::fromStdString(title)), "ok");
    }
    std::int64_t pid() { return peer.request("pid").mid(3).toLongLong(); }
};

// The newest frame, once one satisfies `check`.
template <class Check> bool frameSoon(FrameRecorder& recorder, Check check, int timeoutMs = 10000)
{
    return QTest::qWaitFor(
        [&] {
            // Only the newest frame counts, so a match that has since been overtaken does not
            // pass. The list is a copy, which keeps the frame alive while the recorder goes on.
            const auto frames = recorder.frames();
            return !frames.empty() && check(*frames.back());
        },
        timeoutMs);
}

// Turns each standby message into a line of text, so that a test can compare the whole sequence,
// including its order and any repeats.
class StandbyLog : public ZVKBlendoraInputCaptureDelegate {
public:
    void blendoraInputCaptureDidEnterStandbyModeWithReason(ZVKBlendoraInputCapture*, std::int64_t reason) override
    {
        add("enter " + std::to_string(reason));
    }
    void blendoraInputCaptureDidChangeStandbyReason(ZVKBlendoraInputCapture*, std::int64_t reason) override
    {
        add("change " + std::to_string(reason));
    }
    void blendoraInputCaptureDidExitStandbyMode(ZVKBlendoraInputCapture*) override { add("exit"); }
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }

private:
    // Takes the lock itself, and std::mutex is not recursive, so it must not be called with m_lock
    // held.
    void add(std::string event)
    {
        std::lock_guard lock(m_lock);
        m_events.push_back(std::move(event));
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

// Displays a test sets by hand (Xvfb cannot unplug a monitor).
class InjectedDisplays : public ZVKDisplaysSource {
public:
    std::vector<ZVKDisplayInfo> displays() override
    {
        std::lock_guard lock(m_lock);
        return m_displays;
    }
    // Replaces the whole list and tells nobody. A running capture meets the new list on a later
    // pass; a test that wants the input's state updated calls screenParametersChanged().
    void set(std::vector<ZVKDisplayInfo> displays)
    {
        std::lock_guard lock(m_lock);
        m_displays = std::move(displays);
    }

private:
    std::mutex m_lock;
    std::vector<ZVKDisplayInfo> m_displays;
};

// Four windows of different colours tile the 1920 x 1080 screen, so a crop that is off by even one
// pixel brings in a second colour and the frame is no longer solid.
TEST(ZVKCaptureDesktopTest, CropOfTheLowerRightQuarterShowsOnlyThatQuarter)
{
    Windows windows;
    windows.create(0, 0, 960, 540, 255, 0, 0);
    windows.create(960, 0, 960, 540, 0, 255, 0);
    windows.create(0, 540, 960, 540, 0, 0, 255);
    windows.create(960, 540, 960, 540, 255, 255, 0);
    auto desktop = ZVKBlendoraInputCaptureDesktop::init();
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(desktop->state(), 2u);
    EXPECT_EQ(desktop->name(), "Capture Desktop");
    // Fractions of the screen counted from its top left: x = 960, y = 540, 960 x 540, which is
    // exactly the yellow window.
    desktop->setCropRect({ 0.5, 0.5, 0.5, 0.5 });
    auto recorder = std::make_shared<FrameRecorder>();
    desktop->addVideoListener(recorder);
    ASSERT_TRUE(frameSoon(*recorder, [](const platform::PixelBuffer& f) { return isSolid(f, 0, 255, 255, 255); }));
    const auto frame = recorder->frames().back();
    EXPECT_EQ(frame->width(), 960);
    EXPECT_EQ(frame->height(), 540);
    EXPECT_EQ(desktop->retainedVideoFrame()->width(), 960);
    desktop->removeVideoListener(recorder);
}

TEST(ZVKCaptureDesktopTest, AnExcludedWindowIsGoneAndTheOthersKeepTheirStacking)
{
    Windows windows;
    windows.create(0, 0, 1920, 1080, 90, 90, 90); // the desktop
    windows.create(100, 100, 200, 200, 255, 0, 0);
    // X puts a new window on top of its siblings, so the order of creation is the stacking:
    // desktop, red, green, blue.
    const auto excluded = windows.create(200, 200, 200, 200, 0, 255, 0);
    windows.create(250, 250, 100, 100, 0, 0, 255);
    auto desktop = ZVKBlendoraInputCaptureDesktop::init();
    desktop->setExcludedWindowIDs({ excluded });
    auto recorder = std::make_shared<FrameRecorder>();
    desktop->addVideoListener(recorder);
    // Each point tells one case apart. (220, 220) lies in red and green, so red must show once
    // green is gone. (380, 380) lies in green only and falls through to the desktop. (300, 300)
    // lies in green and blue, and blue must survive.
    const auto expected = [](const platform::PixelBuffer& f) {
        return pixelAt(f, 150, 150) == Pixel { 0, 0, 255, 255 } // red alone
        && pixelAt(f, 220, 220) == Pixel { 0, 0, 255, 255 } // red, under the left-out green
        && pixelAt(f, 380, 380) == Pixel { 90, 90, 90, 255 } // only green was here
        && pixelAt(f, 300, 300) == Pixel { 255, 0, 0, 255 }; // blue stays on top
    };
    // The message is built only on failure. It gives blue, green and red at the point where only
    // the excluded window had been.
    ASSERT_TRUE(frameSoon(*recorder, expected)) << [&] {
        const auto f = recorder->frames();
        if (f.empty())
            return std::string("no frame");
        const auto p = pixelAt(*f.back(), 380, 380);
        return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
    }();
    desktop->removeVideoListener(recorder);
}

// The grey window belongs to the peer process and the red one to this one, so leaving out this
// program's windows must remove red and keep grey.
TEST(ZVKCaptureDesktopTest, ThisProgramsOwnWindowsCanBeLeftOut)
{
    Windows windows;
    windows.create(0, 0, 1920, 1080, 90, 90, 90); // the desktop
    QWidget own;
    own.setGeometry(400, 400, 100, 100);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(255, 0, 0));
    own.setPalette(palette);
    own.setAutoFillBackground(true);
    own.show();
    auto desktop = ZVKBlendoraInputCaptureDesktop::init();
    auto recorder = std::make_shared<FrameRecorder>();
    desktop->addVideoListener(recorder);
    // Red has to be seen first: otherwise its absence later might only mean that the widget was
    // never shown.
    ASSERT_TRUE(frameSoon(*recorder, [](const platform::PixelBuffer& f) {
        return pixelAt(f, 450, 450) == Pixel { 0, 0, 255, 255 };
    }));
    // Switched while the capture is running, so the setting must take effect on later frames
    // without a restart.
    desktop->setExcludesCurrentApplicationWindows(true);
    ASSERT_TRUE(frameSoon(*recorder, [](const platform::PixelBuffer& f) {
        return pixelAt(f, 450, 450) == Pixel { 90, 90, 90, 255 };
    }));
    desktop->removeVideoListener(recorder);
}

// A display whose area cannot be grabbed (here: off the screen) yields no frame, and the input
// keeps trying until it can; a display that goes away puts the input in state 4.
TEST(ZVKCaptureDesktopTest, FailedGrabsAreRetriedAndAMissingDisplayIsStateFour)
{
    Windows windows;
    windows.create(0, 0, 64, 64, 10, 200, 30);
    auto displays = std::make_shared<InjectedDisplays>();
    // The test screen is 1920 wide, so a display starting at x = 4000 lies wholly outside it and
    // each grab fails.
    displays->set({ { 7, { 4000, 0, 64, 64 }, true } });
    auto desktop = ZVKBlendoraInputCaptureDesktop::init(displays);
    EXPECT_EQ(desktop->displayID(), 7u);
    auto recorder = std::make_shared<FrameRecorder>();
    desktop->addVideoListener(recorder);
    // Several failures, not one, show that the input comes back for another try.
    ASSERT_TRUE_SOON(desktop->failedPassesCount() >= 3);
    EXPECT_EQ(recorder->count(), 0u);
    // screenParametersChanged() is not called here: the retries alone must pick up the corrected
    // area.
    displays->set({ { 7, { 0, 0, 64, 64 }, true } });
    ASSERT_TRUE(frameSoon(*recorder, [](const platform::PixelBuffer& f) { return isSolid(f, 30, 200, 10, 255); }));

    displays->set({});
    desktop->screenParametersChanged();
    // Read without waiting, so the state has to be settled by the time screenParametersChanged()
    // returns. The same goes for the way back to 2 below.
    EXPECT_EQ(desktop->state(), 4u);
    displays->set({ { 7, { 0, 0, 64, 64 }, true } });
    desktop->screenParametersChanged();
    EXPECT_EQ(desktop->state(), 2u);
    desktop->removeVideoListener(recorder);
}

TEST(ZVKCaptureWindowTest, AWindowChosenByIdIsCapturedWholeEvenWhenCovered)
{
    Windows windows;
    const auto magenta = windows.create(500, 300, 120, 80, 255, 0, 255);
    const auto cover = windows.create(540, 320, 300, 300, 0, 0, 0); // covers most of it
    auto input = ZVKBlendoraInputCaptureWindow::init();
    EXPECT_EQ(input->name(), "Capture Window");
    input->setSelectedWindowID(magenta);
    auto recorder = std::make_shared<FrameRecorder>();
    input->addVideoListener(recorder);
    ASSERT_TRUE(frameSoon(*recorder, [](const platform::PixelBuffer& f) {
        // The size is the window's own, not the screen's, and a solid colour proves that none of
        // the black cover got into the picture.
        return f.width() == 120 && f.height() == 80 && isSolid(f, 255, 0, 255, 255);
    }));
    // The right half at full height: 0.5 of 120 gives 60, and the height stays 80. The crop is
    // measured against the window.
    input->setCropRect({ 0.5, 0, 0.5, 1 });
    ASSERT_TRUE(
        frameSoon(*recorder, [](const platform::PixelBuffer& f) { return f.width() == 60 && f.height() == 80; }));
    input->removeVideoListener(recorder);

    const auto onScreen = ZVKBlendoraInputCaptureWindow::getWindowListWithOptions(kZVKWindowListOnScreenOnly);
    ASSERT_FALSE(onScreen.empty());
    // Gives the end of the list for an unknown id, so the result is checked before it is used.
    const auto position = [&](std::uint32_t id) {
        return std::find_if(onScreen.begin(), onScreen.end(), [&](auto& w) { return w.windowID == id; });
    };
    const auto found = position(magenta);
    ASSERT_NE(found, onScreen.end());
    EXPECT_EQ(found->bounds.x, 500);
    EXPECT_EQ(found->bounds.width, 120);
    // Iterators into one vector compare by position. A cover missing from the list would sit at
    // the end, behind the window, and fail here too.
    EXPECT_LT(position(cover), found); // nearest the viewer first
}

TEST(ZVKCaptureWindowTest, SuspensionStopsFramesAndCallsItsHandlerOnce)
{
    Windows windows;
    const auto green = windows.create(10, 10, 32, 32, 0, 255, 0);
    auto input = ZVKBlendoraInputCaptureWindow::init();
    input->setSelectedWindowID(green);
    auto recorder = std::make_shared<FrameRecorder>();
    input->addVideoListener(recorder);
    // Frames must be flowing first, otherwise the standstill after the suspension would prove
    // nothing.
    ASSERT_TRUE_SOON(recorder->count() >= 1);
    std::atomic<int> first { 0 }, second { 0 };
    input->suspendWithCompletionHandler([&] { ++first; });
    ASSERT_EQ_SOON(first.load(), 1);
    // Taken after the handler has run, since a frame already under way may still arrive before
    // that.
    const auto suspendedAt = recorder->count();
    // A second handler is taken by a later pass of the suspended thread: that pass made no frame.
    input->suspendWithCompletionHandler([&] { ++second; });
    ASSERT_EQ_SOON(second.load(), 1);
    EXPECT_EQ(recorder->count(), suspendedAt);
    // The second suspension calls its own handler and leaves the first one alone.
    EXPECT_EQ(first, 1);
    // One resume ends the suspension although suspend was called twice: the calls do not add up.
    input->resume();
    ASSERT_TRUE_SOON(recorder->count() > suspendedAt);
    input->removeVideoListener(recorder);
}

// A window chosen as a window object of the X display: the input's frames follow it as it moves
// and grows, and the window object follows its title; once it is gone the input keeps going.
TEST(ZVKCaptureWindowTest, AWindowObjectIsFollowedAsItMovesAndResizes)
{
    Windows windows;
    const auto teal = windows.create(100, 120, 80, 60, 0, 128, 128);
    // 0 is no window in X, so there is no object for it.
    EXPECT_EQ(X11Window::windowWithNumber(0), nullptr);
    auto window = X11Window::windowWithNumber(teal);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowNumber(), teal);
    EXPECT_EQ(window->ownerProcessIdentifier(), windows.pid());
    EXPECT_TRUE(window->isOnScreen());
    // The test display is one 1920 x 1080 screen; frames count up from its bottom.
    EXPECT_EQ(window->firstScreenFrame(), platform::Rect(0, 0, 1920, 1080));
    // Turned over from the top-based position: 1080 - 120 - 60 = 900.
    EXPECT_EQ(window->frame(), platform::Rect(100, 900, 80, 60));
    auto info = ZVKWindowInfo::initWithWindow(window);
    // The info object counts from the top again, so y is back at the 120 the window was created
    // with.
    EXPECT_EQ(info->bounds(), platform::Rect(100, 120, 80, 60));
    std::atomic<int> titleNotices { 0 };
    auto observation = window->addObserver("title", {}, [&](const platform::KeyValueChange&) { ++titleNotices; });

    auto input = ZVKBlendoraInputCaptureWindow::init();
    input->setSelectedWindow(window);
    EXPECT_EQ(input->selectedWindow(), window);
    auto recorder = std::make_shared<FrameRecorder>();
    input->addVideoListener(recorder);
    ASSERT_TRUE(frameSoon(*recorder, [](const platform::PixelBuffer& f) {
        return f.width() == 80 && f.height() == 60 && isSolid(f, 128, 128, 0, 255);
    }));

    windows.configure(teal, 400, 300, 160, 90);
    ASSERT_TRUE(frameSoon(*recorder, [](const platform::PixelBuffer& f) {
        return f.width() == 160 && f.height() == 90 && isSolid(f, 128, 128, 0, 255);
    }));
    // 1080 - 300 - 90 = 690. Awaited separately, because the captured frame and the window object
    // need not learn of the move at the same moment.
    ASSERT_EQ_SOON(window->frame(), platform::Rect(400, 690, 160, 90));
    ASSERT_EQ_SOON(info->bounds(), platform::Rect(400, 300, 160, 90)); // the same info, kept current

    // The title holds a character of three UTF-8 bytes, so both the way it is sent and the way it
    // is read must keep UTF-8 intact.
    windows.setTitle(teal, "Notes \xe2\x80\x93 draft");
    ASSERT_EQ_SOON(window->title(), "Notes \xe2\x80\x93 draft");
    EXPECT_GE(titleNotices.load(), 1);

    windows.command("destroy", teal);
    ASSERT_TRUE_SOON(window->isClosed());
    // Counted after the window has closed, so any further failure comes from a pass made without
    // it: the capture is still running.
    const auto failed = input->failedPassesCount();
    ASSERT_TRUE_SOON(input->failedPassesCount() > failed);
    EXPECT_EQ(window->frame(), platform::Rect(400, 690, 160, 90)); // the last one it had
    input->removeVideoListener(recorder);
}

// A window inside another, as a window manager frames a client: moving the frame moves it.
TEST(ZVKCaptureWindowTest, AWindowObjectFollowsTheFrameItSitsIn)
{
    Windows windows;
    const auto frame = windows.create(50, 40, 200, 150, 90, 90, 90);
    const auto client = windows.create(10, 30, 120, 100, 200, 0, 0, frame);
    // A child is created unmapped, so it has to be mapped before it can be seen, even though its
    // parent is already showing.
    windows.command("map", client);
    auto window = X11Window::windowWithNumber(client);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ_SOON(window->isOnScreen(), true);
    // Positions add up: x = 50 + 10 = 60, and from the top 40 + 30 = 70, so the lower edge is at
    // 170 and y is 1080 - 170 = 910.
    EXPECT_EQ(window->frame(), platform::Rect(60, 1080 - 170, 120, 100));
    windows.configure(frame, 700, 500, 200, 150);
    // Now x = 700 + 10 = 710 and the lower edge is 500 + 30 + 100 = 630. The client has not moved
    // within its parent, so watching the client alone would miss this.
    ASSERT_EQ_SOON(window->frame(), platform::Rect(710, 1080 - 630, 120, 100));
    windows.command("unmap", frame);
    // The client itself is still mapped, but X shows a window only when its ancestors are mapped
    // too.
    ASSERT_EQ_SOON(window->isOnScreen(), false);
}

// A window that is no top-level window yet (a child elsewhere) is not found; moved to the root
// but unmapped it is not on screen; mapped it is captured.
TEST(ZVKCaptureWindowTest, StandbyFollowsTheWindowWithOneMessagePerChange)
{
    Windows windows;
    const auto holder = windows.create(0, 0, 50, 50, 1, 1, 1);
    const auto child = windows.create(0, 0, 40, 30, 0, 128, 255, holder);
    auto log = std::make_shared<StandbyLog>();
    auto input = ZVKBlendoraInputCaptureWindow::init();
    // Set before a window is chosen and a listener added, so that the very first message is in the
    // log.
    input->setDelegate(log);
    input->setSelectedWindowID(child);
    auto recorder = std::make_shared<FrameRecorder>();
    input->addVideoListener(recorder);
    ASSERT_TRUE_SOON(input->isStandby());
    // Reason 1 stands while the window is not found among the top-level ones. It becomes 0 once
    // the window is there but unmapped, and -1 when there is no standby.
    EXPECT_EQ(input->standbyReason(), 1);
    windows.command("reparent", child);
    ASSERT_EQ_SOON(input->standbyReason(), 0);
    windows.command("map", child);
    ASSERT_TRUE_SOON(!input->isStandby());
    EXPECT_EQ(input->standbyReason(), -1);
    ASSERT_TRUE(frameSoon(*recorder, [](const platform::PixelBuffer& f) { return isSolid(f, 255, 128, 0, 255); }));
    // The capture looks at the window over and over, yet each state may be reported once only, so
    // the list is compared whole.
    EXPECT_EQ(log->events(), (std::vector<std::string> { "enter 1", "change 0", "exit" }));
    input->removeVideoListener(recorder);
}

// A window captured from the X display and a frame another process shares, composed side by side
// by one mixer: the window input is the master (its frames drive the compositions).
TEST(ZVKLiveInputsEndToEnd, AWindowAndASharedFrameShowInTheirPlacesInTheMix)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    Windows windows;
    const auto red = windows.create(700, 100, 64, 64, 255, 0, 0);
    testing_support::Peer sender(QStringLiteral("sharedframes/sender.py"));
    // The process id in the name keeps test runs going on side by side from meeting on one
    // channel.
    const std::string channel = "mix" + std::to_string(getpid());

    auto window = ZVKBlendoraInputCaptureWindow::init();
    window->setSelectedWindowID(red);
    auto shared = ZVKBlendoraInputInterprocessShare::initWithChannelName(channel);
    auto silence = ZVKBlendoraSilenceInput2::initWithAudioFormat(mixertest::floatFormat()); // the audio clock
    // Each input gets half of the 128 x 64 picture, so the 64 x 64 window and the 64 x 64 shared
    // frame both fit without being scaled.
    window->composer()->setOutputRectInMixedComposition({ 0, 0, 0.5, 1 });
    shared->composer()->setOutputRectInMixedComposition({ 0.5, 0, 0.5, 1 });

    auto mixer = ZVKBlendora::initWithOutputVideoSize({ 128, 64 }, mixertest::floatFormat());
    auto consumer = std::make_shared<mixertest::RecordingConsumer>();
    // Set before the mixer starts, so that the composed frames are kept for their pixels to be
    // looked at afterwards.
    consumer->holdFrames = true;
    mixer->setDataConsumer(consumer);
    mixer->setMasterVideoInput(window);
    mixer->setMasterAudioInput(silence);
    mixer->setActiveVideoInputs({ window, shared });
    mixer->setActiveAudioStreamInputs({ silence });
    ASSERT_TRUE(mixer->start());
    ASSERT_EQ(sender.request(QByteArray::fromStdString(
                  "frame " + channel + " " + std::to_string(getpid() * 64 + 60) + " 64 64 255 0 0 255")),
        "ok");

    // Any kept frame will do, but it has to show both inputs at once. The points are the centres
    // of the halves, x = 32 and x = 96. The shared colour is sent in the order the pixels are
    // compared in, so 255 0 0 255 is blue here.
    const auto composed = [&] {
        std::lock_guard lock(consumer->m_lock);
        for (const auto& frame : consumer->held)
            if (frame && pixelAt(*frame, 32, 32) == Pixel { 0, 0, 255, 255 }
                && pixelAt(*frame, 96, 32) == Pixel { 255, 0, 0, 255 })
                return true;
        return false;
    };
    // Longer than the other waits, since a window capture, a second process and the mixer all have
    // to be under way first.
    ASSERT_TRUE_WITHIN(composed(), 15000);
    mixer->pause();
}

} // namespace
