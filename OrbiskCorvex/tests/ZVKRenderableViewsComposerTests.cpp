// The composer: scheduling, the composition list, the rendering passes and the hand-back to main.
#include "OrbiskCorvex/core/utilities/ZVKAlphaLayer.h"
#include "OrbiskCorvex/core/views/ZVKInkedBounds.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"
#include "OrbiskCorvex/tests/ZVKRenderableViewsTestSupport.h"
#include "platform/core/MainThread.h"
#include "platform/core/ManualClock.h"

#include <QParallelAnimationGroup>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <utility>

using namespace std::chrono_literals;
using namespace viewtest;

namespace {

// Puts small widget trees under a capture widget, runs ZVKRenderableViewsComposer over them and
// checks the frames, previews, audio and pass counters that come out. The fixture owns the mixer,
// the capture widget, the composer and a recording listener. A test adds its views first, then
// calls start(), then compose(), which sends mixerTexture through the passes on the video queue
// and takes the recorded frames. The last test feeds the real mixer instead. Pixels are sampled
// from the top left, y downward. The ZVKInkedBounds test needs none of this and works on bare
// pixel buffers.
constexpr int kWidth = 320;
constexpr int kHeight = 180;
const cpuref::Color kMixerColor { 0, 0, 1, 1 };

// Stands for the mixer's output, as the mixer-output view does.
class MixerStandIn : public ZVKRenderableView {
public:
    using ZVKRenderableView::ZVKRenderableView;
    // Draws no content: it swaps in the mixer-output context and reports success before returning,
    // so the view is ready as soon as it is asked to render.
    void performRenderWithCompletion(RenderCompletion completion) override
    {
        setOffscreenContext(ZVKRenderableViewContext::createVideoRenderableViewContextForBlendoraOutput());
        completion(true);
    }
};

// A plain view showing one colour over its whole area.
ZVKRenderableView* colouredView(QWidget* parent, QRect geometry, QColor color)
{
    auto* view = new ZVKRenderableView(parent);
    view->setGeometry(geometry);
    // The fill sits at the content view's own origin, not at geometry's position, which is
    // relative to the parent; otherwise the offset would count twice.
    solidWidget(view->contentView(), QRect(QPoint(), geometry.size()), color);
    return view;
}

class CountingView : public ZVKRenderableView {
public:
    CountingView(QWidget* parent, std::shared_ptr<platform::ManualClock> clock)
        : ZVKRenderableView(parent)
    {
        // The clock goes in before the caller sets an update rate, so scheduling runs on manual
        // time from the start.
        setClock(std::move(clock));
    }
    void performRenderWithCompletion(RenderCompletion completion) override
    {
        // Counted before handing on, so a render counts whatever its completion reports.
        ++renders;
        ZVKRenderableView::performRenderWithCompletion(std::move(completion));
    }
    int renders = 0;
};

bool near(const cpuref::Color& a, const cpuref::Color& b)
{
    // Alpha is compared too. The margin is two and a half 8-bit steps, so 0.5 matches a stored 128
    // (half a step off), while a channel three steps away fails.
    for (int i = 0; i < 4; ++i)
        if (std::abs(a[i] - b[i]) > 2.5f / 255)
            return false;
    return true;
}

struct ZVKRenderableViewsComposerTest : ::testing::Test {
    void SetUp() override
    {
        // A fatal assertion here makes gtest skip the test body, so tests can use the members
        // without checking them again.
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        mixer = ZVKBlendora::initWithOutputVideoSize({ kWidth, kHeight }, mixertest::floatFormat());
        ASSERT_NE(mixer, nullptr);
        capture = captureView(kWidth, kHeight);
        composer = ZVKRenderableViewsComposer::initWithBlendora(mixer, capture.get());
        ASSERT_NE(composer, nullptr);
        listener = std::make_shared<RecordingListener>();
        mixerTexture = solidTexture(kWidth, kHeight, kMixerColor);
    }

    // Call once the test's views are in place. Both the listener and the running flag are needed
    // before the composer starts.
    void start()
    {
        capture->show();
        composer->addListener(listener);
        composer->setRunning(true);
    }

    // One mixer frame through the passes.
    std::vector<RecordingListener::Frame> compose()
    {
        // Blocks until the passes have run, so the lambda may capture by reference and the frames
        // are recorded before they are taken. Taking empties the frame list, so a second compose()
        // returns its own frames alone; previews pile up until takePreviews().
        ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(
            [&] { composer->performRenderingPassesWithVideoTexture(mixerTexture); });
        return listener->takeFrames();
    }

    // Members are destroyed in reverse order: the composer reference goes before the widget tree,
    // which it was given as a raw pointer, and the mixer reference goes last.
    std::shared_ptr<ZVKBlendora> mixer;
    std::unique_ptr<QWidget> capture;
    std::shared_ptr<ZVKRenderableViewsComposer> composer;
    std::shared_ptr<RecordingListener> listener;
    ZVKTextureRef mixerTexture;
};

} // namespace

TEST_F(ZVKRenderableViewsComposerTest, StartsWithAListenerWhileRunningAndPausesWithoutOne)
{
    capture->show();
    composer->addListener(listener);
    // A listener alone does not start the composer, and the mixer gets no consumer until it does
    // start.
    EXPECT_FALSE(composer->started());
    EXPECT_EQ(mixer->dataConsumer(), nullptr);
    composer->setRunning(true);
    EXPECT_TRUE(composer->started());
    EXPECT_EQ(mixer->dataConsumer(), composer);
    // The running flag is still set here; losing the last listener is enough to stop and to detach
    // from the mixer.
    composer->removeListener(listener);
    EXPECT_FALSE(composer->started());
    EXPECT_EQ(mixer->dataConsumer(), nullptr);
}

TEST_F(ZVKRenderableViewsComposerTest, ListIsBackToFrontWithParentsBeforeChildren)
{
    auto* a = colouredView(capture.get(), QRect(0, 0, 100, 100), Qt::red);
    auto* b = colouredView(capture.get(), QRect(50, 50, 100, 100), Qt::green);
    // Created after b but expected before it in the list: the order follows the tree depth first,
    // not the order of creation.
    auto* nested = colouredView(a->contentView(), QRect(10, 10, 20, 20), Qt::blue);
    // A separate top-level widget, shown like the capture view, whose child must stay out of the
    // list.
    auto outsider = captureView(50, 50);
    colouredView(outsider.get(), QRect(0, 0, 10, 10), Qt::yellow);
    outsider->show();
    start();
    const auto list = composer->viewsToCompose();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ctx, a->onscreenContext());
    EXPECT_EQ(list[1].ctx, nested->onscreenContext());
    EXPECT_EQ(list[2].ctx, b->onscreenContext());
    // Walking from the capture view to itself may give no value or an empty list; both pass. The
    // second call runs only if the first gave a value.
    EXPECT_FALSE(ZVKRenderableViewsComposer::buildTraverseListFromChildView(capture.get(), capture.get()).has_value()
        && !ZVKRenderableViewsComposer::buildTraverseListFromChildView(capture.get(), capture.get())->empty());
    // With no path up to the capture view there is no list at all, which is distinct from an empty
    // one.
    EXPECT_FALSE(ZVKRenderableViewsComposer::buildTraverseListFromChildView(outsider.get(), capture.get()));
}

TEST_F(ZVKRenderableViewsComposerTest, PeriodicViewsShareOneFrameTimePerTick)
{
    auto clock = std::make_shared<platform::ManualClock>();
    std::vector<CountingView*> views;
    for (int i = 0; i < 3; ++i) {
        // One shared clock and one rate make all three views fall due at the same moment, so they
        // compete for the same tick.
        auto* view = new CountingView(capture.get(), clock);
        view->setGeometry(i * 50, 0, 40, 40);
        view->setUpdateRate(1);
        views.push_back(view);
    }
    start();
    // Renders made while starting must not count towards the tick under test.
    for (auto* view : views)
        view->renders = 0;
    clock->advance(150ms); // due (scheduled 0.1 s on), not yet urgent
    composer->updateViewsToComposeAndForce(false);
    int rendered = 0;
    for (auto* view : views)
        rendered += view->renders;
    // The sum is checked rather than a particular view, so the test does not fix which of the
    // three goes first.
    EXPECT_EQ(rendered, 1);
}

TEST_F(ZVKRenderableViewsComposerTest, AudioWaitsForTheFrameBeingComposed)
{
    start();
    auto first = mixertest::audioBuffer(480), second = mixertest::audioBuffer(480);
    composer->blendoraDataConsumerIsAboutToStartFrameProcessing(mixer.get());
    composer->blendoraDataConsumerAudioBufferAvailable(mixer.get(), first.get());
    composer->blendoraDataConsumerAudioBufferAvailable(mixer.get(), second.get());
    // A finish reported with false keeps the audio held; the later one with true releases both
    // buffers in the order they arrived.
    composer->blendoraDataConsumerFrameProcessingIsFinished(mixer.get(), false);
    EXPECT_TRUE(listener->audioBuffers().empty());
    composer->blendoraDataConsumerFrameProcessingIsFinished(mixer.get(), true);
    // Compares addresses, so the listener must get the very same buffers; first and second keep
    // them alive until then.
    EXPECT_EQ(listener->audioBuffers(), (std::vector<BDAudioBuffer*> { first.get(), second.get() }));
}

TEST_F(ZVKRenderableViewsComposerTest, PassMasksChooseTheViewsOfEachPass)
{
    auto* background = new MixerStandIn(capture.get());
    background->setGeometry(0, 0, kWidth, kHeight);
    // Bit n of the mask puts a view in pass n. All bits set covers the ten passes, 1 is pass 0
    // alone, 2 is pass 1 alone, and 255 is passes 0 to 7.
    background->setPresentOnRenderingPasses(~std::uint64_t(0));
    auto* first = colouredView(capture.get(), QRect(20, 20, 60, 40), Qt::red);
    first->setPresentOnRenderingPasses(1);
    auto* second = colouredView(capture.get(), QRect(200, 100, 60, 40), Qt::green);
    second->setPresentOnRenderingPasses(2);
    auto* everywhere = colouredView(capture.get(), QRect(120, 20, 40, 40), Qt::white);
    everywhere->setPresentOnRenderingPasses(255);
    start();
    // Ten passes go beyond the eight bits of 255, so passes 8 and 9 must show the background
    // without the white view.
    composer->setRenderingPasses(10);
    const auto frames = compose();
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(listener->takePreviews().size(), 10u);
    const cpuref::Color red { 1, 0, 0, 1 }, green { 0, 1, 0, 1 }, white { 1, 1, 1, 1 };
    for (std::uint64_t pass = 0; pass < frames.size(); ++pass) {
        const auto& image = frames[pass].image;
        EXPECT_EQ(frames[pass].pass, pass);
        EXPECT_TRUE(near(image.at(5, 5), kMixerColor)) << pass;
        // Comparing two truth values checks both sides at once: the colour is there in its own
        // pass and absent from the others.
        EXPECT_EQ(near(image.at(50, 40), red), pass == 0) << pass;
        EXPECT_EQ(near(image.at(230, 120), green), pass == 1) << pass;
        EXPECT_EQ(near(image.at(140, 40), white), pass < 8) << pass;
    }
}

TEST_F(ZVKRenderableViewsComposerTest, DrawnViewsMatchTheirPlaceCropAndOpacity)
{
    auto* background = new MixerStandIn(capture.get());
    background->setGeometry(0, 0, kWidth, kHeight);
    // Half of it hangs out of its parent, which cuts it.
    auto* parent = new QWidget(capture.get());
    parent->setGeometry(100, 60, 50, 40);
    // The parent covers x 100 to 149 and this view x 125 to 174, so 125 to 149 is what remains.
    // Below, 130 and 148 are inside, 152 is in the view but past the parent, and 120 is in the
    // parent but left of the view.
    auto* clipped = colouredView(parent, QRect(25, 0, 50, 40), Qt::red);
    auto* faded = colouredView(capture.get(), QRect(200, 20, 40, 40), Qt::white);
    faded->layer().setOpacity(0.5);
    start();
    const auto frames = compose();
    ASSERT_EQ(frames.size(), 1u);
    const auto& image = frames[0].image;
    const cpuref::Color red { 1, 0, 0, 1 };
    EXPECT_TRUE(near(image.at(130, 80), red));
    EXPECT_TRUE(near(image.at(148, 98), red));
    EXPECT_TRUE(near(image.at(152, 80), kMixerColor)) << "cut away by the parent";
    EXPECT_TRUE(near(image.at(120, 80), kMixerColor));
    // White at half opacity over blue: red and green become 0.5, and blue 0.5 + 0.5 = 1.
    EXPECT_TRUE(near(image.at(220, 40), (cpuref::Color { 0.5f, 0.5f, 1, 1 })));
    EXPECT_NE(clipped->onscreenContext(), nullptr);
}

// Views that are clear but for a few patches (a drawing canvas over the whole frame) are drawn
// over their ink alone: every pixel of the frame is as if they were drawn whole, ink near
// either end of the frame, nothing beside it, and a parent's cut still applies.
TEST_F(ZVKRenderableViewsComposerTest, AMostlyClearViewShowsItsInkAndNothingElse)
{
    auto* background = new MixerStandIn(capture.get());
    background->setGeometry(0, 0, kWidth, kHeight);
    auto* canvas = new ZVKRenderableView(capture.get());
    canvas->setGeometry(0, 0, kWidth, kHeight);
    // The second patch ends exactly at the frame's edges, 290 + 30 = 320 and 160 + 20 = 180, so
    // bounds one pixel short would show.
    const QRect topLeft(10, 8, 20, 12), bottomRight(290, 160, 30, 20);
    solidWidget(canvas->contentView(), topLeft, Qt::red);
    solidWidget(canvas->contentView(), bottomRight, Qt::green);
    // The parent ends at x 180: of this view's two patches the second lies in its cut half.
    auto* parent = new QWidget(capture.get());
    parent->setGeometry(120, 40, 60, 100);
    auto* cut = new ZVKRenderableView(parent);
    // In the frame this view starts at x 150. Its first patch lands at x 155, y 50, the one
    // painted into the expected image; the second starts at x 190, past the parent's end.
    cut->setGeometry(30, 0, 60, 100);
    solidWidget(cut->contentView(), QRect(5, 10, 10, 10), Qt::white);
    solidWidget(cut->contentView(), QRect(40, 60, 10, 10), Qt::white);
    // Has no ink at all and lies over everything else, so drawing anything for it would spoil the
    // comparison.
    auto* clear = new ZVKRenderableView(capture.get());
    clear->setGeometry(0, 0, kWidth, kHeight);
    start();
    const auto frames = compose();
    ASSERT_EQ(frames.size(), 1u);

    cpuref::Image expected(kWidth, kHeight);
    for (auto& pixel : expected.pixels)
        pixel = kMixerColor;
    auto paint = [&](QRect rect, cpuref::Color color) {
        // QRect's right() and bottom() are the last pixel inside, not one past it, hence the
        // inclusive loops.
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                expected.at(x, y) = color;
    };
    paint(topLeft, { 1, 0, 0, 1 });
    paint(bottomRight, { 0, 1, 0, 1 });
    paint(QRect(155, 50, 10, 10), { 1, 1, 1, 1 });
    int wrong = 0;
    QPoint first(-1, -1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (!near(frames[0].image.at(x, y), expected.at(x, y)) && wrong++ == 0)
                first = QPoint(x, y);
    EXPECT_EQ(wrong, 0) << "first at " << first.x() << "," << first.y();
}

// The inked part of a buffer: every pixel with any byte set counts, a clear one (all zero) does
// not; rows are 13 pixels of a longer, padded row.
TEST(ZVKInkedBoundsTest, HoldsEveryPixelWithAnyByteSet)
{
    struct Case {
        const char* name;
        std::vector<std::pair<QPoint, std::uint32_t>> pixels;
        platform::Rect bounds;
    };
    // Bounds are x, y, width and height. In the spread case x runs from 1 to 9 and y from 1 to 5,
    // giving 9 by 5, though no single pixel lies on the box's corner.
    const std::vector<Case> cases {
        { "all clear", {}, {} },
        { "the first pixel", { { { 0, 0 }, 0xff0000ffu } }, { 0, 0, 1, 1 } },
        { "the last pixel", { { { 12, 6 }, 0xff0000ffu } }, { 12, 6, 1, 1 } },
        { "colour without alpha", { { { 5, 3 }, 0x00000100u } }, { 5, 3, 1, 1 } },
        { "spread over rows", { { { 3, 1 }, 1u }, { { 9, 5 }, 1u }, { { 1, 4 }, 1u } }, { 1, 1, 9, 5 } },
        { "a whole row", { { { 0, 2 }, 1u }, { { 12, 2 }, 1u } }, { 0, 2, 13, 1 } },
    };
    for (const auto& c : cases) {
        auto buffer = platform::PixelBuffer::create(13, 7);
        // Padding must exist, or the stray byte written at offset 52 below would land in the next
        // row's first pixel and be real ink.
        ASSERT_GT(buffer->bytesPerRow(), 13 * 4);
        for (int y = 0; y < 7; ++y)
            std::memset(buffer->baseAddress() + std::size_t(y) * std::size_t(buffer->bytesPerRow()), 0, 13 * 4);
        // Bytes past the row's pixels are not the view's: ink there counts for nothing.
        buffer->baseAddress()[13 * 4] = 0xff;
        for (const auto& [at, value] : c.pixels)
            std::memcpy(buffer->baseAddress() + std::size_t(at.y()) * std::size_t(buffer->bytesPerRow())
                    + std::size_t(at.x()) * 4,
                &value, 4);
        EXPECT_EQ(ZVKInkedBoundsOfPixelBuffer(*buffer), c.bounds) << c.name;
    }
    // Left unfilled on purpose of the check: the full size is expected whatever the planes hold.
    auto planar = platform::PixelBuffer::create(16, 8, platform::PixelFormat::i420);
    EXPECT_EQ(ZVKInkedBoundsOfPixelBuffer(*planar), (platform::Rect { 0, 0, 16, 8 })) << "other formats whole";
}

TEST_F(ZVKRenderableViewsComposerTest, QuadFitIsDrawnWarpedThroughTheIntermediateTexture)
{
    auto* background = new MixerStandIn(capture.get());
    background->setGeometry(0, 0, kWidth, kHeight);
    auto* fitted = colouredView(capture.get(), QRect(32, 18, 256, 144), Qt::red);
    // A trapezoid, wide at the bottom of the screen (y upward): the top corners pulled in.
    fitted->transformToFitQuad({ 0.4, 0.9 }, { 0.6, 0.9 }, { 0.1, 0.1 }, { 0.9, 0.1 }, { kWidth, kHeight });
    start();
    auto frames = compose();
    ASSERT_EQ(frames.size(), 1u);
    const cpuref::Color red { 1, 0, 0, 1 };
    EXPECT_TRUE(near(frames[0].image.at(160, 90), red)) << "the middle";
    EXPECT_TRUE(near(frames[0].image.at(60, 150), red)) << "the wide bottom";
    EXPECT_TRUE(near(frames[0].image.at(60, 30), kMixerColor)) << "beside the narrow top";

    // A custom state that cannot take the warp leaves the view out instead of drawing it flat.
    fitted->onscreenContext()->setCustomPipelineState(fitted->renderAlphaMaskedPerspectiveTransformState());
    frames = compose();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(near(frames[0].image.at(160, 90), kMixerColor));
}

TEST_F(ZVKRenderableViewsComposerTest, ContainerAnimationMovesTheFrameNotThePreview)
{
    auto* container = new MixerStandIn(capture.get());
    container->setGeometry(0, 0, kWidth, kHeight);
    auto* marker = colouredView(capture.get(), QRect(0, 0, 40, 40), Qt::red);
    marker->setIgnoreAnimationOnRendering(true);
    start();
    auto frames = compose();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].offset, platform::Point {});
    EXPECT_EQ(frames[0].scale, platform::Point {}) << "no container: zero, not one";
    // Drops the first composition's preview, so the later count of one belongs to the animated
    // frame.
    listener->takePreviews();

    auto* group = new QParallelAnimationGroup();
    auto* move = new QVariantAnimation(group);
    move->setObjectName("transform");
    // Halves both axes and moves by (100, 50). Start and end are equal and the duration is ten
    // minutes, so the value is the same whenever the composer samples it.
    const QTransform held(0.5, 0, 0, 0.5, 100, 50);
    move->setStartValue(held);
    move->setEndValue(held);
    move->setDuration(600000);
    container->addRenderableAnimationGroup(group, "move");
    // A scheduling step between adding the animation and composing lets the composer take up the
    // container's new state.
    composer->updateViewsToComposeAndForce(false);
    frames = compose();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].offset, (platform::Point { 100, 50 }));
    EXPECT_EQ(frames[0].scale, (platform::Point { 0.5, 0.5 }));
    const auto previews = listener->takePreviews();
    ASSERT_EQ(previews.size(), 1u);
    // The preview is the unmoved composition; the frame is half as large, moved, with the
    // marker unanimated on top.
    EXPECT_TRUE(near(previews[0].at(300, 170), kMixerColor));
    // At half size the container is 160 wide and starts at x 100, so it ends at 260, short of this
    // point.
    EXPECT_FALSE(near(frames[0].image.at(300, 170), kMixerColor));
    // Had the marker followed the container it would start at x 100; red at (20, 20) means it kept
    // its place.
    EXPECT_TRUE(near(frames[0].image.at(20, 20), (cpuref::Color { 1, 0, 0, 1 })));
    group->stop();
}

TEST_F(ZVKRenderableViewsComposerTest, PassesAreReadBackOnlyForListenersNeedingBytes)
{
    auto* background = new MixerStandIn(capture.get());
    background->setGeometry(0, 0, kWidth, kHeight);
    listener->needsBytes = false;
    start();
    compose();
    EXPECT_EQ(composer->readbackPassesCount(), 0u);
    // Flipped without adding the listener again, so its need for bytes has to be looked up afresh
    // for later frames. The counter is cumulative and was still zero.
    listener->needsBytes = true;
    const auto frames = compose();
    EXPECT_EQ(composer->readbackPassesCount(), 1u);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(near(frames[0].image.at(10, 10), kMixerColor));
}

TEST_F(ZVKRenderableViewsComposerTest, NewOutputSizeRebuildsTheRenderers)
{
    auto* background = new MixerStandIn(capture.get());
    background->setGeometry(0, 0, kWidth, kHeight);
    start();
    // Changed after start, so the composer has already been set up for 320 by 180. The widgets
    // keep their size; only the output and the mixer texture shrink.
    mixer->setOutputVideoSize({ 160, 90 });
    mixerTexture = solidTexture(160, 90, kMixerColor);
    const auto frames = compose();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].image.width, 160);
    EXPECT_EQ(frames[0].image.height, 90);
    EXPECT_EQ(composer->outputVideoSize(), (platform::Size { 160, 90 }));
}

TEST_F(ZVKRenderableViewsComposerTest, ChangingTheMixerInputsFromMainHopsBackWithoutDeadlock)
{
    // main -> video (the change) -> main (the composer's scheduling step) -> video (a snapshot
    // needs the GL queue) completes, and the step ran on main.
    auto* view = colouredView(capture.get(), QRect(0, 0, 40, 40), Qt::red);
    start();
    view->setNeedsToBeUpdated();
    auto input = mixertest::TestInput::make(true, false);
    mixer->setActiveVideoInputs({ input });
    EXPECT_EQ(view->renderingHunger(), 0) << "the forced scheduling step rendered the view";

    bool ranOnMain = false, reachedVideo = false;
    // Main waits in this call while the inner block needs main, and that block then needs the
    // video queue, which is still busy with the outer one. Plain blocking hops would hang here.
    // The flags can be read afterwards because each hop is synchronous.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        performOnMainQueueAvoidingDeadlock([&] {
            ranOnMain = platform::isMainThread();
            ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(
                [&] { reachedVideo = ZVKMetalDriver::sharedDriver()->isOnVideoProcessingQueue(); });
        });
    });
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(reachedVideo);
}

TEST_F(ZVKRenderableViewsComposerTest, TheMixerFrameAloneIsHandedOnWithoutDrawing)
{
    // The sole view, covering the whole output at full opacity: the composed picture would equal
    // the mixer's frame, so the pass can be elided.
    auto* output = new MixerStandIn(capture.get());
    output->setGeometry(0, 0, kWidth, kHeight);
    auto input = mixertest::TestInput::make(true, false);
    auto audio = mixertest::TestInput::make(false, true);
    audio->source = std::make_shared<mixertest::ConstantSource>(mixertest::floatFormat(), 0);
    auto frame = mixertest::solidFrame(kWidth, kHeight, 200, 50, 20);
    input->setFrame(frame);
    mixer->setMasterVideoInput(input);
    mixer->setActiveVideoInputs({ input });
    mixer->setMasterAudioInput(audio);
    mixer->setActiveAudioStreamInputs({ audio });
    listener->needsBytes = false;
    start();
    // Started after the composer, which by then is the mixer's consumer; each pushed buffer then
    // yields a composed frame before the push returns.
    ASSERT_TRUE(mixer->start());
    input->pushPixelBuffer(frame.get());
    ASSERT_EQ(listener->takeFrames().size(), 1u);
    EXPECT_EQ(composer->elidedPassesCount(), 1u);
    EXPECT_EQ(composer->readbackPassesCount(), 0u);

    // A listener needing the bytes gets a drawn pass (the mixer's own bytes land later).
    listener->needsBytes = true;
    input->pushPixelBuffer(frame.get());
    auto frames = listener->takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(composer->elidedPassesCount(), 1u);
    // solidFrame was given 200, 50, 20, which come out as blue, green, red.
    EXPECT_TRUE(near(frames[0].image.at(10, 10), (cpuref::Color { 20 / 255.0f, 50 / 255.0f, 200 / 255.0f, 1 })));

    // The mixer's frame moved or faded is drawn too.
    listener->needsBytes = false;
    output->layer().setOpacity(0.5);
    // Forces the list to be rebuilt with the new opacity before the next frame arrives.
    composer->updateViewsToComposeAndForce(true);
    input->pushPixelBuffer(frame.get());
    // A frame still arrives, and the elided count staying at 1 shows that it was drawn.
    EXPECT_EQ(listener->takeFrames().size(), 1u);
    EXPECT_EQ(composer->elidedPassesCount(), 1u);
    mixer->pause();
}
