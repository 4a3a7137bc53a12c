#include "KalvoCompanion/capture/ContentCaptureManager.h"
#include "KalvoCompanion/capture/ScreenCaptureManager.h"
#include "testing/CoroutineRunner.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using kalvo::ContentCaptureManager;
using kalvo::ScreenCaptureManager;
using kalvo::ScreenPicker;
using ContentType = ContentCaptureManager::ContentType;

TEST(ScreenCapture, FitsDisplaysInto1280By720)
{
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

// Records what the manager tells its delegate, from whichever thread.
class Recorder : public ContentCaptureManager::Delegate {
public:
    void contentCaptureDidStart() override { add(starts); }
    void contentCaptureDidStop() override { add(stops); }
    void contentCaptureDidCapture(const platform::PixelBufferRef& frame) override
    {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
    }
    int count(const int& counter)
    {
        std::lock_guard lock(mutex);
        return counter;
    }
    size_t frameCount()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::mutex mutex;
    int starts = 0;
    int stops = 0;
    std::vector<platform::PixelBufferRef> frames;

private:
    void add(int& counter)
    {
        std::lock_guard lock(mutex);
        ++counter;
    }
};

// A picker the test answers by hand.
class ManualPicker : public ScreenPicker {
public:
    void present(Completion done) override
    {
        completion = std::move(done);
        open = true;
    }
    void dismiss() override { open = false; }
    Completion completion;
    bool open = false;
};

struct ManagerFixture {
    std::shared_ptr<ManualPicker> picker = std::make_shared<ManualPicker>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<ContentCaptureManager> manager;

    explicit ManagerFixture(std::chrono::milliseconds interval = std::chrono::milliseconds(100))
    {
        manager = ContentCaptureManager::create([this, interval](ContentType type) {
            std::shared_ptr<ContentCaptureManager::ContentProvider> provider;
            if (type == ContentType::camera)
                provider = std::make_shared<kalvo::CameraCaptureManager>();
            else
                provider = std::make_shared<ScreenCaptureManager>(picker, interval);
            return provider;
        });
        manager->delegate = recorder;
    }
};

TEST(ContentCaptureManager, PickerOutcomesAndRepeatedStarts)
{
    {
        ManagerFixture f;
        f.manager->startCapture(ContentType::screen);
        const auto provider = f.manager->contentProvider();
        ASSERT_TRUE(provider);
        EXPECT_TRUE(f.picker->open);
        EXPECT_EQ(provider->state().kind, ContentCaptureManager::State::starting);
        f.manager->startCapture(ContentType::screen);
        EXPECT_EQ(f.manager->contentProvider(), provider) << "a second start of the same kind changes nothing";

        f.picker->completion(std::optional<ScreenPicker::Choice>());
        EXPECT_EQ(f.recorder->count(f.recorder->stops), 1) << "cancelling tells the delegate at once";
        EXPECT_FALSE(f.manager->contentProvider());
        EXPECT_FALSE(f.picker->open);
    }
    {
        // Stopping while the picker is still open closes it and ends everything.
        ManagerFixture f;
        f.manager->startCapture(ContentType::screen);
        auto provider = f.manager->contentProvider();
        provider->stopCapture();
        EXPECT_FALSE(f.picker->open);
        EXPECT_EQ(f.recorder->count(f.recorder->stops), 1);
        EXPECT_FALSE(f.manager->contentProvider());
        f.picker->completion(std::optional<ScreenPicker::Choice>(ScreenPicker::Choice {}));
        EXPECT_EQ(provider->state().kind, ContentCaptureManager::State::finished) << "a late choice starts nothing";
    }
    {
        ManagerFixture f;
        f.manager->startCapture(ContentType::screen);
        f.picker->completion(platform::Error { "Picker", 1, "unavailable" });
        EXPECT_EQ(f.recorder->count(f.recorder->stops), 1);
        EXPECT_FALSE(f.manager->contentProvider());
    }
    {
        // Removing a provider that is not the current one keeps the current one.
        ManagerFixture f;
        f.manager->startCapture(ContentType::camera);
        auto camera = f.manager->contentProvider();
        f.manager->removeContentProvider(std::make_shared<kalvo::CameraCaptureManager>());
        EXPECT_EQ(f.manager->contentProvider(), camera);
        f.manager->removeContentProvider(camera);
        EXPECT_FALSE(f.manager->contentProvider());
    }
}

TEST(ContentCaptureManager, SharesTheXvfbScreenAndDropsUnchangedFrames)
{
    ManagerFixture f;
    f.manager->startCapture(ContentType::screen);
    f.picker->completion(std::optional<ScreenPicker::Choice>(ScreenPicker::Choice {}));
    ASSERT_TRUE(testing_support::waitUntil([&] { return f.recorder->count(f.recorder->starts) == 1; }));
    ASSERT_TRUE(testing_support::waitUntil([&] { return f.recorder->frameCount() >= 1; }));
    {
        std::lock_guard lock(f.recorder->mutex);
        const auto& frame = f.recorder->frames.front();
        EXPECT_EQ(frame->pixelFormat(), platform::PixelFormat::nv12VideoRange);
        EXPECT_EQ(QSize(frame->width(), frame->height()),
            kalvo::fittedCaptureSize(QSize(1920, 1080)).boundedTo(QSize(1280, 720)));
    }
    // An unchanged screen sends nothing more; a changed one sends again. Nothing marks a frame
    // that is not sent: several capture intervals (100 ms here) pass without one.
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(450));
    EXPECT_EQ(f.recorder->frameCount(), 1u);
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("xsetroot"), { QStringLiteral("-solid"), QStringLiteral("#3070c0") }), 0);
    ASSERT_TRUE(testing_support::waitUntil([&] { return f.recorder->frameCount() >= 2; }));
    {
        std::lock_guard lock(f.recorder->mutex);
        const auto& frame = f.recorder->frames.back();
        // 0x3070c0 in video-range BT.709: Y' about 16 + 219 * 0.41.
        EXPECT_NEAR(frame->data(0)[frame->bytesPerRow(0) * 10 + 10],
            16 + 219 * (0.2126 * 0x30 + 0.7152 * 0x70 + 0.0722 * 0xc0) / 255, 3);
    }

    // Asking for the camera stops the screen stream.
    f.manager->startCapture(ContentType::camera);
    EXPECT_EQ(f.recorder->count(f.recorder->stops), 1);
    ASSERT_TRUE(f.manager->contentProvider());
    EXPECT_EQ(f.manager->contentProvider()->contentType(), ContentType::camera);
    const size_t frames = f.recorder->frameCount();
    QProcess::execute(QStringLiteral("xsetroot"), { QStringLiteral("-solid"), QStringLiteral("black") });
    // As above: capture intervals pass without a frame of the changed screen.
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(f.recorder->frameCount(), frames);
}

} // namespace
