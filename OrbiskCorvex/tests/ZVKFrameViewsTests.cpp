// Views that show frames: the pixel-buffer display view and cropper, the mixer-output, image,
// capture-input and input preview views.
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"
#include "OrbiskCorvex/core/views/ZVKBlendoraInputPreviewView.h"
#include "OrbiskCorvex/core/views/ZVKBlendoraOutputRenderableView.h"
#include "OrbiskCorvex/core/views/ZVKComposingBackgroundView.h"
#include "OrbiskCorvex/core/views/ZVKImageRenderableView.h"
#include "OrbiskCorvex/core/views/ZVKInputCaptureRenderableView.h"
#include "OrbiskCorvex/core/views/ZVKPixelBufferCropper.h"
#include "OrbiskCorvex/core/views/ZVKPixelBufferDisplayView.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"
#include "OrbiskCorvex/tests/ZVKRenderableViewsTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace viewtest;
using mixertest::solidFrame;

namespace {

// Queues an empty block and waits for it, so work queued earlier has had its turn and its results
// can be read.
void flushVideoQueue()
{
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([] {});
}

// Holds the video queue until released, so frames pile up as if the GPU were busy.
class VideoQueueHold {
public:
    // Returns only once its block is running on the queue. Draws requested after that line up
    // behind it and cannot finish early. The block uses this object's members, so the object must
    // outlive it, which release() ensures.
    VideoQueueHold()
    {
        ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue([this] {
            std::unique_lock lock(m_lock);
            m_held = true;
            m_wake.notify_all();
            // The wait gives up m_lock while it blocks the queue, so the constructor and release()
            // can still take it. The predicate covers spurious wake-ups and a release that comes
            // before the wait.
            m_wake.wait(lock, [this] { return m_released; });
        });
        std::unique_lock lock(m_lock);
        m_wake.wait(lock, [this] { return m_held; });
    }
    ~VideoQueueHold() { release(); }
    // Lets the queue go on and waits until the held block and the work piled up behind it have
    // run. Only then may the mutex and the condition variable be destroyed. A second call, as from
    // the destructor after an explicit release, only sets the flag again and flushes.
    void release()
    {
        {
            // The lock must be dropped before the flush: the held block needs it to return from
            // its wait, so flushing under it would deadlock.
            std::lock_guard lock(m_lock);
            m_released = true;
        }
        m_wake.notify_all();
        flushVideoQueue();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_held = false;
    bool m_released = false;
};

int blueOf(const QImage& image, int x, int y)
{
    return qBlue(image.pixel(x, y));
}

struct ZVKFrameViewsTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        window = captureView(200, 100);
    }
    // Parent of the views that the tests make with plain new; Qt deletes those children along with
    // it.
    std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(ZVKFrameViewsTest, DisplayViewDropsFramesWhileOneIsInFlightUnlessSkippingIsOff)
{
    auto* view = new ZVKPixelBufferDisplayView(window.get());
    view->setGeometry(0, 0, 64, 36);
    window->show();
    auto frame = solidFrame(64, 36, 255, 0, 0);
    {
        // The end of this scope releases the queue and flushes it, so the count read afterwards
        // includes what was let through.
        VideoQueueHold hold;
        view->drawPixelBuffer(frame.get());
        view->drawPixelBuffer(frame.get());
    }
    // The second call found the first frame still waiting and was dropped.
    EXPECT_EQ(view->drawnFramesCount(), 1u);

    view->setAllowsFrameSkipping(false);
    {
        VideoQueueHold hold;
        view->drawPixelBuffer(frame.get());
        view->drawPixelBuffer(frame.get());
    }
    // With skipping off both calls count: 1 from before plus 2 makes 3.
    EXPECT_EQ(view->drawnFramesCount(), 3u);

    // A 420 frame draws nothing and leaves the view ready for the next BGRA one.
    view->setAllowsFrameSkipping(true);
    auto nv12 = platform::PixelBuffer::create(64, 36, platform::PixelFormat::nv12VideoRange);
    view->drawPixelBuffer(nv12.get());
    flushVideoQueue();
    EXPECT_EQ(view->drawnFramesCount(), 3u);
    EXPECT_FALSE(view->isDrawing());
    // Skipping is on again, so a view still marked busy by the rejected frame would drop this one.
    // The count going from 3 to 4 shows that it does not.
    view->drawPixelBuffer(frame.get());
    flushVideoQueue();
    EXPECT_EQ(view->drawnFramesCount(), 4u);
}

// Eight threads ask for a draw at once while the queue is blocked, and exactly one may win. If
// checking and setting the busy state were two separate steps, two threads could both get through.
// The race depends on timing, hence the twenty rounds.
TEST_F(ZVKFrameViewsTest, DisplayViewLetsOnlyOneOfManyThreadsDrawWhileBusy)
{
    auto* view = new ZVKPixelBufferDisplayView(window.get());
    view->setGeometry(0, 0, 64, 36);
    window->show();
    auto frame = solidFrame(64, 36, 0, 255, 0);
    for (int round = 0; round < 20; ++round) {
        const std::uint64_t before = view->drawnFramesCount();
        {
            VideoQueueHold hold;
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&] { view->drawPixelBuffer(frame.get()); });
            // Joining inside the hold matters: all eight calls are over before the winning frame
            // can finish, so no late thread meets an idle view and draws a second frame.
            for (auto& thread : threads)
                thread.join();
        }
        // The view can stay busy a little after the queue is flushed. Without this wait the next
        // round could lose its only frame to the previous one.
        ASSERT_TRUE_SOON(!view->isDrawing());
        ASSERT_EQ(view->drawnFramesCount(), before + 1) << "round " << round;
    }
}

TEST_F(ZVKFrameViewsTest, DisplayViewRedrawsItsLastFrameOnResizeUntilCleared)
{
    auto* view = new ZVKPixelBufferDisplayView(window.get());
    view->setGeometry(0, 0, 64, 36);
    window->show();
    auto frame = solidFrame(64, 36, 255, 0, 0);
    view->drawPixelBuffer(frame.get());
    flushVideoQueue();
    // Lets the first frame leave the view, so the redraw caused by the resize does not meet a busy
    // view.
    ASSERT_TRUE_SOON(!view->isDrawing());
    view->resize(80, 40);
    flushVideoQueue();
    // One draw was asked for and one came from the resize, which makes 2.
    EXPECT_EQ(view->drawnFramesCount(), 2u);
    ASSERT_TRUE_SOON(!view->isDrawing());
    view->clear();
    // The width differs from the last one, 90 against 80, because Qt sends no resize event for an
    // unchanged size. The count staying at 2 is therefore the effect of clear().
    view->resize(90, 40);
    flushVideoQueue();
    EXPECT_EQ(view->drawnFramesCount(), 2u);
}

TEST(ZVKPixelBufferCropper, CutsTheAskedPartToTheAskedSize)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    // Left quarter blue 10, middle half blue 20, right quarter blue 30; top half green 0, bottom 200.
    auto source = platform::PixelBuffer::create(1920, 1080);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            auto* p = source->baseAddress() + y * source->bytesPerRow() + x * 4;
            p[0] = x < 480 ? 10 : x < 1440 ? 20 : 30;
            p[1] = y < 540 ? 0 : 200;
            p[2] = 0;
            p[3] = 255;
        }
    // The crop is in fractions of the source. An empty cropSize keeps the cropped part's own pixel
    // size: a width of 0.5 on 1920 gives 960. The last two fields are the blue and green expected
    // near the top-left corner of the result.
    struct Case {
        platform::Rect crop;
        bool bottomOrigin;
        platform::Size cropSize;
        int width, height;
        int blue, topGreen;
    };
    // The second and third cases differ only in the origin. Counted from the bottom, y 0 to 0.5
    // takes rows 540 to 1079, where green is 200; counted from the top it takes rows 0 to 539,
    // where green is 0. The last case scales the 960 by 1080 part to 640 by 360.
    const Case cases[] = {
        { { 0.25, 0, 0.5, 1 }, false, {}, 960, 1080, 20, 0 },
        { { 0, 0, 1, 0.5 }, true, {}, 1920, 540, 10, 200 },
        { { 0, 0, 1, 0.5 }, false, {}, 1920, 540, 10, 0 },
        { { 0.25, 0, 0.5, 1 }, false, { 640, 360 }, 640, 360, 20, 0 },
    };
    for (const auto& c : cases) {
        ZVKPixelBufferCropper cropper;
        cropper.setCropRect(c.crop);
        cropper.setUseBottomOriginForCropRect(c.bottomOrigin);
        cropper.setCropSize(c.cropSize);
        auto cropped = cropper.createCroppedFrameFrom(source.get());
        ASSERT_NE(cropped, nullptr);
        EXPECT_EQ(cropped->width(), c.width);
        EXPECT_EQ(cropped->height(), c.height);
        // Reads pixel (4, 4), at four bytes per pixel, a little inside the corner. In the first
        // case it comes from source column 484, just past the band edge at 480, so blue is 20; a
        // crop starting at column 0 would give 10.
        const auto* corner = cropped->baseAddress() + 4 * cropped->bytesPerRow() + 4 * 4;
        EXPECT_EQ(corner[0], c.blue);
        EXPECT_EQ(corner[1], c.topGreen);
    }
    ZVKPixelBufferCropper cropper;
    EXPECT_EQ(cropper.createCroppedFrameFrom(nullptr), nullptr);
}

TEST_F(ZVKFrameViewsTest, MixerOutputViewShowsNewTexturesAndStandsForTheMixerInTheVideo)
{
    auto mixer = ZVKBlendora::initWithOutputVideoSize({ 64, 36 }, mixertest::floatFormat());
    auto* view = new ZVKBlendoraOutputRenderableView(window.get(), mixer);
    // The width of zero is deliberate: the mixer's texture arrives while there is nothing to
    // present it on.
    view->setGeometry(0, 0, 0, 36);
    window->show();
    EXPECT_FALSE(view->isCanvasEmpty());
    bool completed = false;
    view->performRenderWithCompletion([&](bool rendered) { completed = rendered; });
    // The flag is read straight after the call, so the completion has to run before
    // performRenderWithCompletion returns. It reports true even though the mixer has composed
    // nothing yet.
    EXPECT_TRUE(completed);
    EXPECT_EQ(view->offscreenContext()->contentType(), ZVKRenderableViewContext::kContentTypeBlendoraOutput);

    auto input = mixertest::TestInput::make(true, false);
    input->setFrame(solidFrame(64, 36, 200, 0, 0));
    mixer->setMasterVideoInput(input);
    mixer->setActiveVideoInputs({ input });
    auto audio = mixertest::TestInput::make(false, true);
    audio->source = std::make_shared<mixertest::ConstantSource>(mixertest::floatFormat(), 0);
    mixer->setMasterAudioInput(audio);
    mixer->setActiveAudioStreamInputs({ audio });
    ASSERT_TRUE(mixer->start());
    auto frame = solidFrame(64, 36, 200, 0, 0);
    // The push on the master video input is what makes the mixer compose a frame.
    input->pushPixelBuffer(frame.get());
    flushVideoQueue();
    // A zero-size view keeps the texture for when it gets a size.
    ASSERT_NE(view->outputTexture(), nullptr);
    EXPECT_TRUE(view->previewView()->presentedImage().isNull());
    // No second frame is pushed, so the picture that appears after this resize can only come from
    // the kept texture.
    view->resize(64, 36);
    flushVideoQueue();
    ASSERT_TRUE_SOON(!view->previewView()->presentedImage().isNull());
    EXPECT_EQ(blueOf(view->previewView()->presentedImage(), 10, 10), 200);
    mixer->pause();
}

TEST_F(ZVKFrameViewsTest, ImageViewMakesItsTextureOnlyForANewImageOrMipmapping)
{
    QImage image(32, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0, 0, 255));
    auto* view = new ZVKImageRenderableView(window.get());
    // Starts as true so that a callback that never comes is told apart from one that answers
    // false.
    bool rendered = true;
    view->performRenderWithCompletion([&](bool made) { rendered = made; });
    EXPECT_FALSE(rendered) << "no image yet, but the caller hears back";
    view->setImage(image);
    // The copy is a separate QImage with equal pixels. The count staying at 1 shows that an equal
    // image does not cause another upload.
    view->setImage(image.copy());
    EXPECT_EQ(view->texturesMade(), 1);
    // Mipmap levels are part of the texture, so turning them on needs a new one, and the count
    // goes from 1 to 2.
    view->setUseMipmapping(true);
    EXPECT_EQ(view->texturesMade(), 2);
    EXPECT_GE(view->imageTexture()->mipmapLevelCount(), 2);
    view->performRenderWithCompletion([&](bool made) { rendered = made; });
    EXPECT_TRUE(rendered);
    EXPECT_EQ(view->offscreenContext()->contentType(), ZVKRenderableViewContext::kContentTypeTexture);
    EXPECT_EQ(view->snapshot(), image);

    // Larger than the largest texture: shown on screen, absent from the video.
    const int tooWide = int(ZVKMetalDriver::sharedDriver()->maxSupportedTextureSize().width) + 1;
    QImage huge(tooWide, 1, QImage::Format_ARGB32_Premultiplied);
    huge.fill(Qt::red);
    auto* hugeView = new ZVKImageRenderableView(window.get(), huge);
    EXPECT_EQ(hugeView->imageTexture(), nullptr);
    EXPECT_FALSE(hugeView->imageView()->image().isNull());
}

TEST_F(ZVKFrameViewsTest, CaptureInputViewMasksDegreensAndCropsItsFrames)
{
    auto input = mixertest::TestInput::make(true, false);
    // Counts how often the view asks the mask provider for a mask.
    int masks = 0;
    auto* view = new ZVKInputCaptureRenderableView(window.get(), input);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    auto frame = solidFrame(64, 36, 0, 255, 0);
    auto push = [&] {
        input->pushPixelBuffer(frame.get());
        flushVideoQueue();
    };
    bool rendered = true;
    view->performRenderWithCompletion([&](bool made) { rendered = made; });
    EXPECT_FALSE(rendered) << "no frame yet, but the caller hears back";

    // Masking without a provider shows nothing at all.
    view->setIsMaskingEnabled(true);
    push();
    EXPECT_EQ(view->lastVideoTexture(), nullptr);

    // Degreening alone does nothing: the frame stays green.
    view->setIsMaskingEnabled(false);
    view->setDegreenEnabled(true);
    push();
    ASSERT_NE(view->lastVideoTexture(), nullptr);
    EXPECT_EQ(qGreen(view->snapshot().pixel(5, 5)), 255);
    EXPECT_EQ(view->croppedLastVideoTexture(), view->lastVideoTexture()) << "the whole frame";

    // Answers a white mask of the frame's own size. The provider was set after the earlier pushes,
    // so the one push that follows must bring the count to exactly 1.
    view->setMaskProvider([&](platform::PixelBuffer* f) {
        ++masks;
        return solidFrame(f->width(), f->height(), 255, 255, 255);
    });
    view->setIsMaskingEnabled(true);
    push();
    EXPECT_EQ(masks, 1);
    // The same green frame kept its 255 when degreening was on without masking, so the drop comes
    // from the two together.
    EXPECT_LT(qGreen(view->snapshot().pixel(5, 5)), 255) << "degreened with masking on";

    view->setIsMaskingEnabled(false);
    view->setDegreenEnabled(false);
    // The middle half of a 64 by 36 frame is 32 by 18 pixels starting at (16, 9). The cropped
    // texture is still 64 wide, because the part is rendered at the size of the preview.
    view->setCropRect({ 0.25, 0.25, 0.5, 0.5 });
    push();
    auto cropped = view->croppedLastVideoTexture();
    ASSERT_NE(cropped, nullptr);
    EXPECT_NE(cropped, view->lastVideoTexture());
    EXPECT_EQ(cropped->width(), 64) << "a rendering of the preview's size";
    view->performRenderWithCompletion([&](bool made) { rendered = made; });
    EXPECT_TRUE(rendered);
    // The video gets the cropped texture, not the full frame.
    EXPECT_EQ(view->offscreenContext()->texture(), cropped);
}

TEST_F(ZVKFrameViewsTest, PreviewViewDrawsEachFrameOfItsInputOnce)
{
    auto input = mixertest::TestInput::make(true, false);
    auto* preview = new ZVKBlendoraInputPreviewView(window.get(), input);
    preview->setGeometry(0, 0, 64, 36);
    window->show();
    // The constructor already received this input. Setting it again must neither register the view
    // twice, which could draw the frame twice, nor start the input again.
    preview->setInput(input);
    auto frame = solidFrame(64, 36, 180, 0, 0);
    input->pushPixelBuffer(frame.get());
    ASSERT_TRUE_SOON(!preview->pixelBufferDisplayView()->isDrawing());
    EXPECT_EQ(preview->pixelBufferDisplayView()->drawnFramesCount(), 1u) << "registered once";
    EXPECT_EQ(input->starts.load(), 1);
    ASSERT_TRUE_SOON(!preview->pixelBufferDisplayView()->previewView()->presentedImage().isNull());
    EXPECT_EQ(blueOf(preview->pixelBufferDisplayView()->previewView()->presentedImage(), 10, 10), 180);
    // Deleting the view has to stop the input and end its registration. Qt also takes the view out
    // of its parent, so the window does not delete it a second time.
    delete preview;
    EXPECT_EQ(input->stops.load(), 1);
    input->pushPixelBuffer(frame.get()); // nobody left to draw it
}

TEST_F(ZVKFrameViewsTest, ComposingBackgroundScalesItsVideoSizedContentAndFreezesItsLook)
{
    auto* background = new ZVKComposingBackgroundView(window.get());
    // A tenth of the 1920 by 1080 video in both directions, which gives the 0.1 scale expected
    // below.
    background->setGeometry(0, 0, 192, 108);
    // The content is laid out in video pixels, not in those of the view. The red part is 960 wide
    // and so ends at column 96 of the 192 wide snapshot: column 40 is red and column 150 is not.
    solidWidget(background->contentView(), QRect(0, 0, 960, 1080), Qt::red)->show(); // the left half of the video
    background->createContentSnapshot();
    EXPECT_EQ(background->snapshotBuffer(), nullptr) << "not in a shown window";
    window->show();
    EXPECT_EQ(background->contentView()->size(), QSize(1920, 1080));
    EXPECT_EQ(background->contentTransform(), QTransform::fromScale(0.1, 0.1));
    const int alignments = background->alignmentsCount();
    background->setVideoSize({ 1920, 1080 });
    EXPECT_EQ(background->alignmentsCount(), alignments) << "the same size changes nothing";

    background->createContentSnapshot();
    ASSERT_NE(background->snapshotBuffer(), nullptr);
    // This QImage wraps the snapshot buffer's memory without copying it, so it may only be read
    // while that buffer is alive.
    const QImage snapshot(background->snapshotBuffer()->baseAddress(), background->snapshotBuffer()->width(),
        background->snapshotBuffer()->height(), background->snapshotBuffer()->bytesPerRow(),
        QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(snapshot.size(), QSize(192, 108));
    EXPECT_EQ(snapshot.pixelColor(40, 50), QColor(Qt::red)) << "the content, scaled by a tenth";
    EXPECT_NE(snapshot.pixelColor(150, 50), QColor(Qt::red));
    EXPECT_TRUE(background->snapshotView()->isVisible());
    background->removeContentSnapshot();
    EXPECT_FALSE(background->snapshotView()->isVisible());
}
