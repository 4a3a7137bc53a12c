// The renderable view, its context and layer, and its geometry relative to the capture view.
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"
#include "OrbiskCorvex/tests/ZVKRenderableViewsTestSupport.h"
#include "platform/core/ManualClock.h"

#include <QGraphicsOpacityEffect>
#include <QParallelAnimationGroup>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using namespace viewtest;

namespace {

// A view whose render takes a set time on a manual clock and can make nothing.
class TimedView : public ZVKRenderableView {
public:
    TimedView(QWidget* parent, std::shared_ptr<platform::ManualClock> clock)
        : ZVKRenderableView(parent)
        , m_clock(std::move(clock))
    {
        // The base class gets the same clock that the render below advances, so the duration it
        // measures is exactly renderTime, without real waiting.
        setClock(m_clock);
    }
    void performRenderWithCompletion(RenderCompletion completion) override
    {
        ++renders;
        // Time passes before either outcome, so a render that makes nothing still takes its full
        // duration on the clock.
        m_clock->advance(renderTime);
        if (makesNothing) {
            // Reports failure through the completion and never reaches the base render, so no new
            // snapshot is produced.
            completion(false);
            return;
        }
        ZVKRenderableView::performRenderWithCompletion(std::move(completion));
    }
    platform::TickClock::duration renderTime = 10ms;
    bool makesNothing = false;
    int renders = 0;

private:
    std::shared_ptr<platform::ManualClock> m_clock;
};

PixelBufferRef filled(int width, int height, std::uint32_t bgra)
{
    auto buffer = platform::PixelBuffer::create(width, height);
    // Goes row by row through bytesPerRow because a row may be padded beyond width * 4 bytes. The
    // value is packed as 0xAARRGGBB, which little-endian memory holds as B, G, R, A; 0xff00ff00 is
    // opaque green.
    for (int y = 0; y < height; ++y)
        std::fill_n(reinterpret_cast<std::uint32_t*>(buffer->baseAddress() + y * buffer->bytesPerRow()), width, bgra);
    return buffer;
}

} // namespace

TEST(ZVKRenderableViewContext, LargeRequestsAreReducedHeightFirst)
{
    struct Case {
        platform::Size requested;
        platform::Size expected;
        bool hasBuffer;
    };
    // Only one side drives the reduction. For 4000 by 1100 the factor 1024 / 1100 gives 3723.6,
    // cut to 3723, and the width is not reduced again. The 1023 and 2047 are scaled results that
    // end one below 1024 and 2048, so these sizes are exact and not rounded to the nearest. Half a
    // pixel grows to 1, while a zero side empties both.
    const Case cases[] = {
        { { 4000, 3000 }, { 1365, 1023 }, true },
        { { 3000, 800 }, { 2047, 546 }, true },
        { { 4000, 1100 }, { 3723, 1024 }, true },
        { { 0.5, 0.5 }, { 1, 1 }, true },
        { { 0, 100 }, { 0, 0 }, false },
    };
    for (const auto& c : cases) {
        auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize(c.requested);
        // Even a zero-sized request yields a context; what it lacks is the pixel buffer.
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->internalBufferSize(), c.expected) << c.requested.width << "x" << c.requested.height;
        EXPECT_EQ(context->pixelBuffer() != nullptr, c.hasBuffer);
        if (c.hasBuffer) {
            EXPECT_EQ(context->pixelBuffer()->width(), int(c.expected.width));
            EXPECT_EQ(context->pixelBuffer()->height(), int(c.expected.height));
            ASSERT_NE(context->graphicalContext(), nullptr);
        }
    }
}

TEST(ZVKRenderableViewContext, MaskComesLastAndDegreenCopyKeepsBuffersAlive)
{
    auto frame = filled(4, 4, 0xff00ff00);
    auto custom = filled(4, 4, 0xff0000ff);
    auto mask = filled(4, 4, 0xffffffff);
    auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferNoCopy(frame.get());
    context->addCustomPixelBuffer(custom.get());
    context->addMaskCustomPixelBuffer(mask.get());
    // Crop and alpha are set to values other than the usual full rectangle and full opacity, so
    // the checks on the copy can tell whether they were carried over.
    context->setLayerCropRect({ 0, 0, 0.5, 1 });
    context->setAlpha(0.5f);
    auto buffers = context->customPixelBuffers();
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[0].get(), custom.get());
    EXPECT_EQ(buffers[1].get(), mask.get());

    auto degreened = filled(4, 4, 0xff101010);
    auto copy = context->copyWithDegreenedPixelBufferNoCopy(degreened.get());
    // The raw address is kept for comparison only, since the test is about to give up its own
    // reference to the mask.
    platform::PixelBuffer* maskAddress = mask.get();
    // The original context and the test's references go away here, leaving the copy as the one
    // that must hold the custom buffer and the mask.
    context.reset();
    custom = nullptr;
    mask = nullptr;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pixelBuffer(), degreened.get());
    EXPECT_EQ(copy->customPixelBuffers().size(), 2u);
    EXPECT_EQ(copy->maskCustomPixelBuffer(), maskAddress);
    EXPECT_EQ(copy->maskCustomPixelBuffer()->baseAddress()[0], 0xff); // still alive
    EXPECT_EQ(copy->layerCropRect(), platform::Rect(0, 0, 0.5, 1));
    EXPECT_EQ(copy->alpha(), 0.5f);
    // Both factories answer null for null input instead of a context without content.
    EXPECT_EQ(ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferNoCopy(nullptr), nullptr);
    EXPECT_EQ(ZVKRenderableViewContext::createVideoRenderableViewContextWithMetalTexture(nullptr), nullptr);
}

TEST(ZVKRenderableViewLayer, TransformChangesOnlyThroughPerspectiveTransform)
{
    ZVKRenderableViewLayer layer;
    platform::Transform3D moved;
    moved.m41 = 10;
    layer.setTransform(moved);
    // The plain setter is ignored, so the layer still has the identity.
    EXPECT_EQ(layer.transform(), platform::Transform3D {});
    layer.setPerspectiveTransform(moved);
    EXPECT_EQ(layer.transform(), moved);
    layer.setPerspectiveTransform(moved);
    // Two perspective calls with the same value count as one change, and the ignored setTransform
    // does not count at all.
    EXPECT_EQ(layer.transformChangesCount(), 1);
}

// Views are created with the capture widget, or one of its descendants, as parent, so Qt deletes
// them together with it and the tests need not. A failed driver check in SetUp keeps the test body
// from running.
struct ZVKRenderableViewTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        capture = captureView(320, 180);
        clock = std::make_shared<platform::ManualClock>();
    }
    std::unique_ptr<QWidget> capture;
    std::shared_ptr<platform::ManualClock> clock;
};

TEST_F(ZVKRenderableViewTest, HungerFollowsContextsRateAndRequests)
{
    auto* view = new TimedView(capture.get(), clock);
    // With a width of 0 the view has nothing to render, which outranks its lack of contexts.
    view->setGeometry(0, 0, 0, 30);
    capture->show();
    EXPECT_EQ(view->renderingHunger(), 0) << "zero size";
    view->setGeometry(0, 0, 40, 30);
    EXPECT_EQ(view->renderingHunger(), 2) << "no contexts";
    view->requestOffscreenContextUpdate();
    // The offscreen result has to be flushed as well: hunger drops to 0 once the view has both
    // contexts and no pending request.
    view->flushChangesToOnscreenContext();
    EXPECT_EQ(view->renderingHunger(), 0) << "rate 0, nothing asked";
    view->setNeedsToBeUpdated();
    EXPECT_EQ(view->renderingHunger(), 2);
    // Rendering again uses up the request made above, so the next value comes from the update rate
    // alone.
    view->requestOffscreenContextUpdate();
    view->setUpdateRate(1);
    EXPECT_EQ(view->renderingHunger(), 1);
    // The clock stood still since the render ended, hence the 1 above. Now 201 ms have passed and
    // the periodic view counts as overdue.
    clock->advance(201ms);
    EXPECT_EQ(view->renderingHunger(), 2) << "overdue periodic view";
    view->setUpdateRate(2);
    // Going back 200 ms leaves 1 ms since the last render, so the 2 expected next comes from rate
    // 2 and not from being overdue.
    clock->advance(-200ms);
    EXPECT_EQ(view->renderingHunger(), 2);
    // With the rate back at 0 and the earlier request served, the size change is the one remaining
    // reason for hunger.
    view->resize(50, 30);
    view->setUpdateRate(0);
    EXPECT_EQ(view->renderingHunger(), 2) << "a size change asks for a render";
}

TEST_F(ZVKRenderableViewTest, PeriodicRenderSchedulesTwiceItsDurationAtLeastATenth)
{
    struct Case {
        platform::TickClock::duration took;
        float recorded;
        double delay;
    };
    // The floor applies to the doubled time. 10 ms doubles to 0.02, below a tenth, so both the
    // recorded time and the delay become 0.1. 80 ms doubles to 0.16, above it, so 0.08 is recorded
    // as measured even though it is itself below a tenth.
    const Case cases[] = { { 10ms, 0.1f, 0.1 }, { 80ms, 0.08f, 0.16 } };
    for (const auto& c : cases) {
        auto* view = new TimedView(capture.get(), clock);
        view->setGeometry(0, 0, 40, 30);
        view->setUpdateRate(1);
        view->renderTime = c.took;
        capture->show();
        view->requestOffscreenContextUpdate();
        EXPECT_FLOAT_EQ(view->timeSpendOnRenderingLastTime(), c.recorded);
        ASSERT_TRUE(view->scheduledRenderDate());
        // The manual clock has not moved since the render ended, so now() is the end of the render
        // and the difference is the delay itself.
        EXPECT_NEAR(std::chrono::duration<double>(*view->scheduledRenderDate() - clock->now()).count(), c.delay, 1e-6);
        // Removed by hand so that the next case starts with no other view in the capture widget.
        delete view;
    }
}

TEST_F(ZVKRenderableViewTest, RenderThatMadeNothingCompletesAndKeepsTheTiming)
{
    auto* view = new TimedView(capture.get(), clock);
    view->setGeometry(0, 0, 40, 30);
    view->setUpdateRate(1);
    capture->show();
    // A successful render first, which gives the date and duration that the failed one must leave
    // alone.
    view->requestOffscreenContextUpdate();
    const auto date = view->lastRenderDate();
    const float spent = view->timeSpendOnRenderingLastTime();
    view->makesNothing = true;
    // Much longer than the first render, so a wrongly recorded duration or date would show in the
    // checks.
    view->renderTime = 500ms;
    bool completed = false;
    view->forceSnapshotUpdateWithCompletionHandler([&] { completed = true; });
    // The caller's handler runs even though nothing was made, and it has done so by the time the
    // call returns.
    EXPECT_TRUE(completed);
    EXPECT_EQ(view->lastRenderDate(), date);
    EXPECT_EQ(view->timeSpendOnRenderingLastTime(), spent);
}

TEST_F(ZVKRenderableViewTest, DiscardedEmptySnapshotKeepsThePreviousAndTheRequest)
{
    auto* view = new ZVKRenderableView(capture.get());
    view->setGeometry(0, 0, 40, 30);
    auto* child = solidWidget(view->contentView(), QRect(0, 0, 40, 30), Qt::red);
    capture->show();
    view->requestOffscreenContextUpdate();
    auto first = view->offscreenContext();
    ASSERT_NE(first, nullptr);
    const QImage image = first->image();
    EXPECT_EQ(image.pixelColor(20, 15), QColor(Qt::red));
    // The red child was the view's whole visible content, so the next snapshot comes out empty.
    child->hide();
    view->setDiscardEmptySnapshots(true);
    view->setNeedsToBeUpdated();
    view->requestOffscreenContextUpdate();
    // Compares the pointers, so the old context itself must still be in place and not a new one
    // with equal pixels.
    EXPECT_EQ(view->offscreenContext(), first);
    // The discarded render does not use up the request; the view goes on asking.
    EXPECT_EQ(view->renderingHunger(), 2);
}

TEST_F(ZVKRenderableViewTest, EmptyOrWhiteScanReadsEveryFifthPixel)
{
    bool white = false;
    auto transparent = filled(40, 10, 0x00000000);
    EXPECT_TRUE(ZVKRenderableView::hasPixelBufferEmptyContent(transparent.get(), &white));
    EXPECT_FALSE(white);
    // Transparent everywhere but a white last sample of the last sampled row: white, not empty.
    const int lastRow = 5, lastSample = (transparent->bytesPerRow() / 4 * 3 / 4 - 1) / 5 * 5;
    // Of ten rows the scan reads rows 0 and 5. Along a row it covers the first three quarters in
    // steps of five: with 160 bytes per row that is 30 pixels, and (30 - 1) / 5 * 5 = 25 is the
    // last one read. A white pixel anywhere off this grid would go unnoticed, so the index must
    // follow the scan's own arithmetic.
    reinterpret_cast<std::uint32_t*>(transparent->baseAddress() + lastRow * transparent->bytesPerRow())[lastSample]
        = 0xffffffff;
    EXPECT_FALSE(ZVKRenderableView::hasPixelBufferEmptyContent(transparent.get(), &white));
    EXPECT_TRUE(white);
    // The flag is still true from the previous call, so this also checks that the scan writes
    // false and does not merely leave it alone.
    auto red = filled(40, 10, 0xffff0000);
    EXPECT_FALSE(ZVKRenderableView::hasPixelBufferEmptyContent(red.get(), &white));
    EXPECT_FALSE(white);
}

TEST_F(ZVKRenderableViewTest, MaskingAndSubstitutes)
{
    int masks = 0;
    auto provider = [&](platform::PixelBuffer* frame) {
        ++masks;
        return filled(frame->width(), frame->height(), 0xffffffff);
    };
    // Says that it handles masking itself, so the view must not ask the provider even with masking
    // enabled.
    struct CustomMasking : ZVKRenderableView {
        using ZVKRenderableView::ZVKRenderableView;
        bool isCustomMaskingLogicForRecord() const override { return true; }
    };
    auto* plain = new ZVKRenderableView(capture.get());
    auto* custom = new CustomMasking(capture.get());
    capture->show();
    for (auto* view : { plain, static_cast<ZVKRenderableView*>(custom) }) {
        view->setGeometry(0, 0, 40, 30);
        view->setMaskProvider(provider);
        view->setIsMaskingEnabled(true);
        view->requestOffscreenContextUpdate();
    }
    EXPECT_TRUE(plain->offscreenContext()->hasMaskCustomPixelBuffer());
    EXPECT_EQ(plain->offscreenContext()->customPipelineState(), plain->renderAlphaMaskedPerspectiveTransformState());
    EXPECT_FALSE(custom->offscreenContext()->hasMaskCustomPixelBuffer());
    // The one call came from the plain view; a count of 2 would mean the custom view had asked for
    // a mask as well.
    EXPECT_EQ(masks, 1);

    // The white substitute of a flush is accepted even when white snapshots are discarded.
    auto* substitute = new ZVKRenderableView(capture.get());
    // The capture widget is already visible, and Qt does not show children added after that on its
    // own.
    substitute->show();
    substitute->setGeometry(0, 0, 40, 30);
    substitute->setDiscardWhiteSnapshots(true);
    // No snapshot was requested before, so the flush has to supply a context by itself.
    substitute->flushChangesToOnscreenContext();
    ASSERT_NE(substitute->onscreenContext(), nullptr);
    EXPECT_EQ(substitute->onscreenContext()->image().pixelColor(5, 5), QColor(Qt::white));
    // Accepting the white substitute must not leave the discard setting switched off.
    EXPECT_TRUE(substitute->discardWhiteSnapshots());
}

TEST_F(ZVKRenderableViewTest, VisibleViewsLeaveOutHiddenHiddenOnVideoAndEmpty)
{
    auto* shown = new ZVKRenderableView(capture.get());
    auto* hidden = new ZVKRenderableView(capture.get());
    auto* hiddenOnVideo = new ZVKRenderableView(capture.get());
    auto* empty = new ZVKRenderableView(capture.get());
    auto* unparented = new ZVKRenderableView();
    capture->show();
    hidden->hide();
    hiddenOnVideo->setHiddenOnVideo(true);
    // The view named shown has no children either, so this attribute on the content view, not the
    // lack of children, is what leaves the view out of the list.
    empty->contentView()->setAttribute(Qt::WA_OpaquePaintEvent);
    const auto views = ZVKRenderableView::allVisibleRenderableViews();
    auto has = [&](ZVKRenderableView* v) { return std::find(views.begin(), views.end(), v) != views.end(); };
    EXPECT_TRUE(has(shown));
    EXPECT_FALSE(has(hidden));
    EXPECT_FALSE(has(hiddenOnVideo));
    EXPECT_FALSE(has(empty));
    EXPECT_FALSE(has(unparented));
    // It has no parent that would delete it.
    delete unparented;
}

TEST(ZVKRenderableViewGeometry, RectToQuadSendsCornersOntoThePoints)
{
    // An uneven quad whose opposite sides are not parallel, so an affine transform could not reach
    // the four points and the perspective terms are needed.
    const platform::Point tl { 1, 2 }, tr { 30, 5 }, bl { 4, 60 }, br { 25, 70 };
    const auto t = ZVKRenderableView::rectToQuad({ 0, 0, 10, 20 }, tl, tr, bl, br);
    auto apply = [&](double x, double y) {
        // Points are row vectors with z = 0, so translation sits in m41 and m42 and the
        // perspective terms in m14 and m24. Dividing by w turns the result back into plane
        // coordinates.
        const double w = x * t.m14 + y * t.m24 + t.m44;
        return platform::Point { (x * t.m11 + y * t.m21 + t.m41) / w, (x * t.m12 + y * t.m22 + t.m42) / w };
    };
    const std::pair<platform::Point, platform::Point> corners[]
        = { { { 0, 0 }, tl }, { { 10, 0 }, tr }, { { 0, 20 }, bl }, { { 10, 20 }, br } };
    for (const auto& [corner, expected] : corners) {
        const auto mapped = apply(corner.x, corner.y);
        EXPECT_NEAR(mapped.x, expected.x, 1e-9);
        EXPECT_NEAR(mapped.y, expected.y, 1e-9);
    }
    // Together with m33 = 1 this keeps x from affecting depth and leaves depth itself unscaled.
    EXPECT_EQ(t.m13, 0);
    EXPECT_EQ(t.m33, 1);
}

TEST_F(ZVKRenderableViewTest, QuadFitOfTheWholeAreaIsIdentityAndClearingRestoresTheFrame)
{
    auto* view = new ZVKRenderableView(capture.get());
    view->setGeometry(10, 20, 40, 30);
    capture->show();
    // The points come in the order top left, top right, bottom left, bottom right, as fractions of
    // the area with y pointing up, so y = 1 is the top edge.
    view->transformToFitQuad({ 0, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 }, { 320, 180 });
    // The view takes on the whole area as its frame; the shape of the quad is carried by the
    // transform alone.
    EXPECT_EQ(view->geometry(), QRect(0, 0, 320, 180));
    EXPECT_TRUE(view->hasPerspectiveTransform());
    auto near = [](const platform::Transform3D& a, const platform::Transform3D& b) {
        // Walks the sixteen matrix entries as consecutive doubles starting at m11, so the struct
        // must keep them adjacent and in one order.
        const double* x = &a.m11;
        const double* y = &b.m11;
        for (int i = 0; i < 16; ++i)
            if (std::abs(x[i] - y[i]) > 1e-9)
                return false;
        return true;
    };
    EXPECT_TRUE(near(view->perspectiveTransform(), {}));
    EXPECT_TRUE(near(view->layer().transform(), {}));
    view->transformToFitQuad({ 0.1, 0.9 }, { 0.9, 0.8 }, { 0.2, 0.1 }, { 0.8, 0.2 }, { 320, 180 });
    EXPECT_FALSE(near(view->perspectiveTransform(), {}));
    // Two fits came before this, and the frame to restore is the one from before the first, not
    // the 320 by 180 frame that the second call found.
    view->clearTransform();
    EXPECT_EQ(view->geometry(), QRect(10, 20, 40, 30));
    EXPECT_FALSE(view->hasPerspectiveTransform());
    EXPECT_TRUE(view->lastAppliedTransformPoints().empty());
}

TEST_F(ZVKRenderableViewTest, CropTransformAndOpacityRelativeToTheCaptureView)
{
    // The parent cuts away the view's right half; the capture view itself never crops.
    auto* parent = new QWidget(capture.get());
    parent->setGeometry(100, 50, 40, 60);
    auto* clipped = new ZVKRenderableView(parent);
    // Spans 20 to 60 in a parent 40 wide, so 20 of its 40 pixels remain visible and the crop width
    // is 0.5.
    clipped->setGeometry(20, 0, 40, 60);
    auto* overhanging = new ZVKRenderableView(capture.get());
    // Reaches x = 340 on a capture view 320 wide, yet the crop expected below is the full
    // rectangle.
    overhanging->setGeometry(300, 0, 40, 60);
    // 50 % inside a container at 50 %.
    auto* container = new QWidget(capture.get());
    container->setGeometry(0, 0, 100, 100);
    auto* effect = new QGraphicsOpacityEffect(container);
    effect->setOpacity(0.5);
    container->setGraphicsEffect(effect);
    auto* faded = new ZVKRenderableView(container);
    faded->setGeometry(0, 0, 50, 50);
    // The layer's own opacity multiplies with that of the container's effect: 0.5 * 0.5 = 0.25.
    faded->layer().setOpacity(0.5);
    auto* animationOnly = new ZVKRenderableView(capture.get());
    animationOnly->setGeometry(0, 0, 10, 10);
    animationOnly->setOnlyForAnimation(true);
    auto* captureEffect = new QGraphicsOpacityEffect(capture.get());
    // Must have no influence. If the capture view's own opacity counted, the faded view would end
    // at 0.025 instead of 0.25.
    captureEffect->setOpacity(0.1);
    capture->setGraphicsEffect(captureEffect);
    capture->show();

    for (auto* view : { clipped, overhanging, faded, animationOnly }) {
        // Comes first because the update below writes crop, alpha and transform into the onscreen
        // context, which these views get from the flush.
        view->flushChangesToOnscreenContext();
        view->updateOnscreenContextParametersWithComposeCaptureView(capture.get());
    }
    EXPECT_EQ(clipped->onscreenContext()->layerCropRect(), platform::Rect(0, 0, 0.5, 1));
    EXPECT_EQ(overhanging->onscreenContext()->layerCropRect(), platform::Rect(0, 0, 1, 1));
    EXPECT_FLOAT_EQ(faded->onscreenContext()->alpha(), 0.25f);
    EXPECT_FLOAT_EQ(animationOnly->onscreenContext()->alpha(), 0.0f);
    const auto t = faded->onscreenContext()->transform();
    // The scale is the view's size as a fraction of the capture view, 50 / 320 across and 50 / 180
    // down.
    EXPECT_DOUBLE_EQ(t.a, 50.0 / 320);
    EXPECT_DOUBLE_EQ(t.d, 50.0 / 180);
}

TEST_F(ZVKRenderableViewTest, AnimationGroupMakesAContainerUntilItStops)
{
    auto* container = new ZVKRenderableView(capture.get());
    container->setGeometry(0, 0, 100, 100);
    auto* inner = new ZVKRenderableView(container->contentView());
    inner->setGeometry(0, 0, 10, 10);
    capture->show();
    auto* group = new QParallelAnimationGroup();
    // Constructing it with the group as parent adds it to the group, which also takes ownership.
    auto* scale = new QVariantAnimation(group);
    scale->setObjectName("transform");
    scale->setStartValue(QTransform());
    scale->setEndValue(QTransform::fromScale(0.5, 0.5));
    // A minute is long enough that the animation cannot finish by itself during the test, so the
    // change below is due to stop().
    scale->setDuration(60000);
    container->addRenderableAnimationGroup(group, "zoom");
    EXPECT_TRUE(container->postprocessingAnimationContainer());
    EXPECT_TRUE(inner->subviewOfPostprocessingAnimationContainer());
    EXPECT_TRUE(container->layer().hasPresentationLayer());
    // This ends the group early, so giving up the container role must not depend on the animation
    // reaching its end value. The flags are read straight afterwards, without an event loop in
    // between, and the inner view must lose its mark together with the container.
    group->stop();
    EXPECT_FALSE(container->postprocessingAnimationContainer());
    EXPECT_FALSE(inner->subviewOfPostprocessingAnimationContainer());
}
