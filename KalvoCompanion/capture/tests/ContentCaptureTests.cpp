// The screen provider and its manager over a picker the test answers: each way a capture ends,
// a new choice while capturing, a stop while the picker is open, the camera taking over; the
// frames are the test X server's, split into two monitors.
#include "KalvoCompanion/capture/ContentCaptureManager.h"
#include "KalvoCompanion/capture/ScreenCaptureManager.h"
#include "ScreenCaptureTestSupport.h"
#include "platform/video/ScreenStream.h"
#include "testing/CoroutineRunner.h"
#include "testing/XvfbMonitors.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace kalvo::capture_test;
using kalvo::ContentCaptureManager;
using kalvo::ContentSharingPicker;
using kalvo::ScreenCaptureManager;
using ContentType = ContentCaptureManager::ContentType;
using Kind = ContentCaptureManager::State::Kind;
using testing_support::waitUntil;

// The expected sizes follow from one scale for both sides, the smaller of 1280 / width and 720 /
// height, so the proportions stay and neither limit is passed.
TEST(ScreenCapture, FitsDisplaysInto1280By720)
{
    // 2880 x 1800 gives 0.444 and 0.4, so 0.4 applies and the result is 1152 x 720. 1024 x 768
    // gives 1.25 and 0.9375, hence 960 x 720. A display without width yields a default QSize
    // instead of a division by zero.
    const struct {
        QSize display, captured;
    } cases[] = {
        { { 2880, 1800 }, { 1152, 720 } },
        { { 3840, 2160 }, { 1280, 720 } },
        { { 1024, 768 }, { 960, 720 } },
        { { 1920, 1080 }, { 1280, 720 } },
        { { 0, 768 }, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(kalvo::fittedCaptureSize(c.display), c.captured) << c.display.width() << "x" << c.display.height();
}

// Shares one picker between the test and the screen providers the manager creates, so the test can
// play the user while the provider listens.
struct ManagerFixture {
    std::shared_ptr<ManualPicker> picker = std::make_shared<ManualPicker>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<ContentCaptureManager> manager;

    ManagerFixture()
    {
        // The factory captures this and reads picker when a provider is requested. The fixture
        // therefore has to stay where it was built for as long as the manager may create
        // providers.
        manager = ContentCaptureManager::create([this](ContentType type) {
            std::shared_ptr<ContentCaptureManager::ContentProvider> provider;
            if (type == ContentType::camera)
                provider = std::make_shared<kalvo::CameraCaptureManager>();
            else
                provider = std::make_shared<ScreenCaptureManager>(picker, std::chrono::milliseconds(100));
            return provider;
        });
        manager->delegate = recorder;
    }
    std::shared_ptr<ScreenCaptureManager> screen() const
    {
        // Null both when the manager holds no provider and when it holds the camera one.
        return std::dynamic_pointer_cast<ScreenCaptureManager>(manager->contentProvider());
    }
};

// The monitor of that name as the screen lists it, chosen without leaving anything out.
platform::ContentFilter monitor(const char* name)
{
    // A name that no display has leaves the default display in the filter. The name check then
    // fails the test, but the filter is still returned.
    platform::ContentFilter filter;
    for (const auto& display : platform::X11CaptureConnection::open()->displays())
        if (display.name == name)
            filter.display = display;
    EXPECT_EQ(filter.display.name, name);
    return filter;
}

class ScreenCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the tests can rely on both monitors
        // being there.
        if (!monitors.isValid())
            GTEST_SKIP() << "needs xrandr and an X server with RandR 1.5 monitors";
    }
    // googletest builds a new fixture object for each test, so this member is made afresh after
    // the test that removes the right monitor.
    testing_support::SplitScreenMonitors monitors;
};

// Every way a capture ends tells the delegate once, leaves no provider and ends the picker; only
// a failure writes a fault line.
TEST_F(ScreenCaptureTest, EachEndTellsTheDelegateForgetsTheProviderAndEndsThePicker)
{
    enum class End { cancel, pickerFails, userStops, applicationStops, displayRemoved };
    // starts is the expected number of stream starts and also decides whether a display is chosen
    // before the end. A null line means that no particular log line is looked for.
    const struct {
        End end;
        Kind state;
        int starts;
        const char* line;
    } cases[] = {
        { End::cancel, Kind::cancelled, 0, "Content sharing picker cancelled" },
        { End::pickerFails, Kind::failed, 0, "FAULT: Content sharing picker failed: no displays" },
        { End::userStops, Kind::finished, 1, "User stopped screen sharing from system picker" },
        { End::applicationStops, Kind::finished, 1, nullptr },
        { End::displayRemoved, Kind::failed, 1, "FAULT: The shared display was removed" },
    };
    // The last case unplugs the right monitor.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.end));
        // Declared before the fixture, so it is destroyed after it.
        LogLines log;
        ManagerFixture f;
        f.manager->startCapture(ContentType::screen);
        const auto provider = f.screen();
        ASSERT_TRUE(provider);
        // Starting only opens the picker; the provider stays in starting until a display is
        // chosen.
        EXPECT_EQ(provider->state().kind, Kind::starting);
        EXPECT_TRUE(f.picker->active);
        EXPECT_EQ(f.picker->presented, 1);
        EXPECT_EQ(f.picker->configuration.allowedPickingModes, ContentSharingPicker::singleDisplay);
        EXPECT_EQ(f.picker->configuration.excludedProcessIDs, std::vector<std::int64_t> { ::getpid() });
        EXPECT_TRUE(f.picker->configuration.allowsChangingSelectedContent);
        if (c.starts) {
            f.picker->tell([](auto& observer) { observer.contentSharingPickerDidUpdate(monitor("right")); });
            // The state changes within the picker's call and is checked without waiting. The start
            // notice and the first frame come later, so those are waited for.
            EXPECT_EQ(provider->state().kind, Kind::capturing);
            ASSERT_TRUE(waitUntil([&] { return f.recorder->starts() == 1 && f.recorder->frameCount() > 0; }));
        }
        // Drops what the start logged, so the lines taken further down belong to the end.
        log.take();
        switch (c.end) {
        case End::cancel:
            f.picker->tell([](auto& observer) { observer.contentSharingPickerDidCancel(); });
            break;
        case End::pickerFails:
            f.picker->tell([](auto& observer) {
                observer.contentSharingPickerStartDidFail(
                    { QStringLiteral("Picker"), 7, QStringLiteral("no displays") });
            });
            break;
        case End::userStops:
            f.picker->tell([](auto& observer) { observer.contentSharingPickerDidStopSharing(); });
            break;
        case End::applicationStops:
            // Here the caller does both steps, stopping the provider and then removing it. In the
            // other cases the manager lets go of the provider without being asked.
            provider->stopCapture();
            f.manager->removeContentProvider(provider);
            break;
        case End::displayRemoved:
            // The picker is told nothing in this case, so the end has to come from the capture
            // side noticing that its display is gone.
            monitors.removeRight();
            break;
        }
        // One stop is expected even after a cancel or a picker failure, where no stream ever
        // started.
        ASSERT_TRUE(waitUntil([&] { return f.recorder->stops() == 1 && !f.picker->active; }));
        EXPECT_EQ(provider->state().kind, c.state);
        EXPECT_FALSE(f.manager->contentProvider());
        EXPECT_TRUE(f.picker->observers.empty());
        EXPECT_EQ(f.recorder->starts(), c.starts);
        const QStringList lines = log.take();
        if (c.line) {
            EXPECT_TRUE(lines.contains(QString::fromLatin1(c.line))) << lines.join(" | ").toStdString();
        }
        // Counting the faults also covers the case without a line of its own: an ordinary end must
        // log none, a failure exactly one.
        EXPECT_EQ(lines.filter(QStringLiteral("FAULT")).size(), c.state == Kind::failed ? 1 : 0)
            << lines.join(" | ").toStdString();
        // Nothing more arrives once it has ended.
        const size_t frames = f.recorder->frameCount();
        // The condition is never true, so this waits out the full 250 ms and gives a late frame
        // time to show up.
        testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(250));
        EXPECT_EQ(f.recorder->frameCount(), frames);
    }
}

TEST_F(ScreenCaptureTest, AnotherChoiceWhileCapturingRestartsTheStreamOnThatDisplay)
{
    const QColor left(20, 200, 60), right(220, 30, 30);
    // Each monitor is filled with one colour, so the brightness at the centre of a frame tells
    // which display it came from.
    auto leftWindow = paintedWindow(monitors.left(), left);
    auto rightWindow = paintedWindow(monitors.right(), right);
    ManagerFixture f;
    f.manager->startCapture(ContentType::screen);
    const auto provider = f.screen();

    f.picker->tell([](auto& observer) { observer.contentSharingPickerDidUpdate(monitor("left")); });
    ASSERT_TRUE(waitUntil([&] { return f.recorder->lastFrame() != nullptr; }));
    // 1280 / 960 is 1.33 and 720 / 1080 is 0.667; the smaller one gives 640 x 720.
    EXPECT_EQ(provider->streamSize(), QSize(640, 720)) << "960 x 1080 fitted into 1280 x 720";
    EXPECT_NEAR(centreLuma(f.recorder->lastFrame()), luma(left), 3);

    f.picker->tell([](auto& observer) { observer.contentSharingPickerDidUpdate(monitor("right")); });
    // The filter switches at once, while frames of the new display take a moment to arrive.
    EXPECT_EQ(provider->contentFilter()->display.name, "right");
    ASSERT_TRUE(waitUntil([&] { return centreLuma(f.recorder->lastFrame()) != luma(left); }));
    EXPECT_NEAR(centreLuma(f.recorder->lastFrame()), luma(right), 3);
    ASSERT_TRUE(waitUntil([&] { return f.recorder->starts() == 2; })) << "each stream start is told";
    // A restart is told as a second start with no stop in between, so a delegate can't assume that
    // the two come in pairs.
    EXPECT_EQ(f.recorder->stops(), 0);
    EXPECT_EQ(f.manager->contentProvider(), provider);

    // An unchanged display sends nothing more; a changed one sends again.
    const size_t frames = f.recorder->frameCount();
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(450));
    EXPECT_EQ(f.recorder->frameCount(), frames);
    QPalette palette = rightWindow->palette();
    palette.setColor(QPalette::Window, Qt::white);
    rightWindow->setPalette(palette);
    // One repaint makes exactly one new frame.
    ASSERT_TRUE(waitUntil([&] { return f.recorder->frameCount() == frames + 1; }));

    // Asking for the camera stops the screen stream.
    f.manager->startCapture(ContentType::camera);
    // Checked without waiting: the screen stream has already ended when startCapture returns.
    EXPECT_EQ(f.recorder->stops(), 1);
    ASSERT_TRUE(f.manager->contentProvider());
    EXPECT_EQ(f.manager->contentProvider()->contentType(), ContentType::camera);
    EXPECT_FALSE(f.picker->active);
    // A stream that was still running would send this repaint as another frame.
    palette.setColor(QPalette::Window, Qt::black);
    rightWindow->setPalette(palette);
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(f.recorder->frameCount(), frames + 1);
}

// The share button pressed again while the picker is still open: nothing runs yet, so nothing is
// stopped and nothing told; the manager forgets the provider. Repeated and stray requests log.
TEST(ContentCaptureManager, AStopBeforeAChoiceStopsNothingAndStrayRequestsAreLogged)
{
    LogLines log;
    ManagerFixture f;
    f.manager->startCapture(ContentType::screen);
    const auto provider = f.screen();
    f.manager->startCapture(ContentType::screen);
    EXPECT_EQ(f.manager->contentProvider(), provider) << "a second start of the same kind changes nothing";
    EXPECT_EQ(f.picker->presented, 1);

    // With no stream running the stop has no effect: the state stays starting and the delegate
    // hears nothing. Only the removal below changes what the manager holds.
    provider->stopCapture();
    f.manager->removeContentProvider(provider);
    EXPECT_EQ(provider->state().kind, Kind::starting);
    EXPECT_TRUE(f.picker->active) << "the picker stays";
    EXPECT_FALSE(f.manager->contentProvider());
    EXPECT_EQ(f.recorder->stops(), 0);

    // The manager holds no provider by now, so this start is accepted and logs no fault.
    f.manager->startCapture(ContentType::camera);
    const auto camera = f.manager->contentProvider();
    // This is a camera provider too, but not the object the manager holds. The match is by
    // identity, not by kind.
    f.manager->removeContentProvider(std::make_shared<kalvo::CameraCaptureManager>());
    EXPECT_EQ(f.manager->contentProvider(), camera);
    // The whole list is compared, so the early stop and the camera start must not log anything
    // either.
    EXPECT_EQ(log.take(),
        (QStringList { QStringLiteral("FAULT: Content is already capturing for: screen"),
            QStringLiteral("FAULT: Wrong content provider") }));
}

} // namespace
