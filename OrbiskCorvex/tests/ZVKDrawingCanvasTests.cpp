/*
 * Drives drawing instruments, the canvas they paint on and the view that turns pointer input into
 * strokes, and judges them by point buffers and pixels. Segments give positions as fractions of
 * the canvas; a brush turns them into stamped points, and a pass, forced or started by a display
 * link tick, draws them into the canvas's drawing. Predicted segments show for one pass and stay
 * out of that drawing. Tests that check a stroke's pixels therefore attach the instrument, draw,
 * run a pass and only then read. The last test lays a canvas over a mixer frame and compares the
 * composer's result with the same layering done on the CPU.
 */
#include "OrbiskCorvex/core/drawing/ZVKBrushMouseEventsRecognizerView.h"
#include "OrbiskCorvex/core/drawing/ZVKEraserDrawingInstrument.h"
#include "OrbiskCorvex/core/drawing/ZVKMarkerDrawingInstrument.h"
#include "OrbiskCorvex/core/drawing/ZVKPenDrawingInstrument.h"
#include "OrbiskCorvex/tests/ZVKDrawingTestSupport.h"
#include "testing/WaitChecks.h"

#include <QApplication>
#include <QPointingDevice>
#include <QTabletEvent>
#include <QTest>

#include <gtest/gtest.h>

using namespace drawingtest;

namespace {

using Segment = ZVKBrushDrawingInstrumentSegment;

// Copies the brush's stamped points out of its buffers. The lambda fills a local by reference, so
// this relies on onVideo returning after the lambda has run. A vertex takes four floats, the first
// two being the position, and a width takes one: point 2 has its position at floats 8 and 9 and
// its width at index 2.
std::vector<std::array<float, 3>> confirmedPoints(ZVKMetalBrushDrawingInstrument& brush)
{
    std::vector<std::array<float, 3>> points; // x, y, sprite size
    onVideo([&] {
        auto& buffer = brush.confirmedPointsBuffer();
        const auto* vertices = static_cast<const float*>(buffer.vertices()->contents());
        const auto* widths = static_cast<const float*>(buffer.width()->contents());
        for (std::uint64_t i = 0; i < buffer.size(); ++i)
            points.push_back({ vertices[i * 4], vertices[i * 4 + 1], widths[i] });
    });
    return points;
}

TEST(ZVKDrawingCanvas, BuffersTakeWholePointsTimesTheWholeScale)
{
    struct Case {
        QSizeF points;
        float scale;
        platform::Size pixels;
    };
    // 100.7 x 50.2 points are cut to 100 x 50 first. Scale 2 then gives 200 x 100 pixels, while
    // scale 1.5 counts as 1 and gives 100 x 50, not 150 x 75.
    for (const Case& c : { Case { { 100.7, 50.2 }, 2, { 200, 100 } }, Case { { 100.7, 50.2 }, 1.5f, { 100, 50 } } }) {
        ZVKDrawingCanvasRenderableView canvas(QRect(0, 0, 1, 1), c.scale);
        // Widgets have whole sizes: fractional bounds come through the canvas's own rectangle.
        canvas.setFrame(QRect(0, 0, int(c.points.width()), int(c.points.height())));
        EXPECT_EQ(canvas.outputPointSize(), c.pixels) << c.scale;
        EXPECT_EQ(canvas.currentDrawingSize(), c.pixels);
        EXPECT_EQ(canvas.drawing().size(), QSize(int(c.pixels.width), int(c.pixels.height)));
    }

    // No bounds, no buffers: no drawing, and a render request still completes.
    auto empty = makeCanvas(0, 0, 2);
    EXPECT_EQ(empty->currentDrawingSize(), platform::Size {});
    EXPECT_TRUE(empty->drawing().isNull());
    // Set when the completion reports false, the answer for a canvas with nothing to render. It is
    // checked without a wait, so the call must complete before it returns.
    bool completed = false;
    empty->performRenderWithCompletion([&](bool rendered) { completed = !rendered; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(empty->offscreenContext(), nullptr);
    // The snapshot handler must run before the call returns too, or a caller waiting on an empty
    // canvas would hang.
    bool snapshotted = false;
    empty->forceSnapshotUpdateWithCompletionHandler([&] { snapshotted = true; });
    EXPECT_TRUE(snapshotted);
    // A canvas that began empty gets its buffers with its first real bounds: 10 x 5 points at
    // scale 2 make 20 x 10 pixels.
    empty->setFrame(QRect(0, 0, 10, 5));
    EXPECT_EQ(empty->currentDrawingSize(), (platform::Size { 20, 10 }));
    EXPECT_EQ(composedImage(*empty).size(), QSize(20, 10));
}

TEST(ZVKDrawingCanvas, ResizingStretchesTheDrawingAndNullClearsIt)
{
    auto canvas = makeCanvas(10, 10);
    QImage blue(10, 10, QImage::Format_ARGB32_Premultiplied);
    blue.fill(QColor(0, 0, 255));
    // A single odd pixel in the last corner shows how the stretch samples. Doubling the size turns
    // pixel (9, 9) into the block from (18, 18) to (19, 19), and the exact red at both ends shows
    // that it is not blended with the blue around it.
    blue.setPixelColor(9, 9, QColor(255, 0, 0));
    canvas->setDrawing(blue);
    canvas->setFrame(QRect(0, 0, 20, 20));
    const QImage stretched = canvas->drawing();
    ASSERT_EQ(stretched.size(), QSize(20, 20));
    EXPECT_EQ(rgba(stretched, 0, 0), (std::array { 0, 0, 255, 255 }));
    EXPECT_EQ(rgba(stretched, 19, 19), (std::array { 255, 0, 0, 255 }));
    EXPECT_EQ(rgba(stretched, 18, 18), (std::array { 255, 0, 0, 255 }));
    EXPECT_EQ(rgba(composedImage(*canvas), 0, 0), (std::array { 0, 0, 255, 255 }));

    // A null image stands for an empty drawing, so the old pixels must go and not stay behind.
    canvas->setDrawing(QImage());
    EXPECT_EQ(rgba(canvas->drawing(), 0, 0), (std::array { 0, 0, 0, 0 }));
}

TEST(ZVKDrawingCanvas, InstrumentsAttachInOrderAndAllDetach)
{
    auto canvas = makeCanvas(10, 10);
    std::vector<ZVKDrawingInstrumentRef> instruments { std::make_shared<ZVKPenDrawingInstrument>(),
        std::make_shared<ZVKMarkerDrawingInstrument>(), std::make_shared<ZVKEraserDrawingInstrument>() };
    for (const auto& instrument : instruments)
        canvas->attachInstrument(instrument);
    // Compares shared pointers, so the same objects must come back in the order of attachment.
    EXPECT_EQ(canvas->activeInstruments(), instruments);
    instruments[1]->detachFromCanvas();
    // Detaching through the instrument has to clear both sides: its own link to the canvas and its
    // entry in the canvas's list.
    EXPECT_EQ(instruments[1]->canvas(), nullptr);
    EXPECT_EQ(canvas->activeInstruments().size(), 2u);
    // Attached again so that detachAllInstruments() faces all three, including one that has
    // already been detached once.
    canvas->attachInstrument(instruments[1]);
    canvas->detachAllInstruments();
    EXPECT_TRUE(canvas->activeInstruments().empty());
    for (const auto& instrument : instruments)
        EXPECT_EQ(instrument->canvas(), nullptr);
}

TEST(ZVKDrawingCanvas, DrawingTextureRoundTrips)
{
    auto canvas = makeCanvas(8, 8);
    QImage green(8, 8, QImage::Format_ARGB32_Premultiplied);
    green.fill(QColor(0, 255, 0));
    canvas->setDrawing(green);
    auto texture = canvas->drawingTexture();
    ASSERT_NE(texture, nullptr);
    auto other = makeCanvas(8, 8);
    other->setDrawingTexture(texture);
    // Image equality covers every pixel, so the texture must carry the drawing across without any
    // change of colour.
    EXPECT_EQ(other->drawing(), green);
    canvas->clear();
    EXPECT_EQ(rgba(canvas->drawing(), 4, 4), (std::array { 0, 0, 0, 0 }));
}

TEST(ZVKDrawingCanvas, SegmentsStampTwoPointsPerCanvasPointUpToTheirEnd)
{
    auto canvas = makeCanvas(100, 100);
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    canvas->attachInstrument(pen);
    struct Case {
        double lengthInPoints;
        std::size_t points;
    };
    // The canvas is 100 points wide, so 0.1 is x = 10. A length of 10 gives 20 points half a point
    // apart, from 10 to 19.5; the end at 20 is left out, so a segment that starts there does not
    // stamp it twice. A length of 0.05 leaves no point at all, and 0.2 leaves two, at 10 and 10.1.
    for (const Case& c : { Case { 10, 20 }, Case { 0.05, 0 }, Case { 0.2, 2 } }) {
        SCOPED_TRACE(c.lengthInPoints);
        // Empties the buffer first, because the count below is for this case's segment alone.
        pen->clear();
        pen->drawSegments({ Segment({ 0.1, 0.5 }, { 0.1 + c.lengthInPoints / 100, 0.5 }) });
        const auto points = confirmedPoints(*pen);
        ASSERT_EQ(points.size(), c.points);
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_FLOAT_EQ(points[i][0], float(10 + c.lengthInPoints * i / c.points)) << i;
            EXPECT_FLOAT_EQ(points[i][1], 50);
        }
    }
}

TEST(ZVKDrawingCanvas, StylusForceSetsTheSpriteSizeExceptForTheEraser)
{
    auto canvas = makeCanvas(100, 100, 2);
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    auto eraser = std::make_shared<ZVKEraserDrawingInstrument>();
    canvas->attachInstrument(pen);
    canvas->attachInstrument(eraser);
    // Width 10 at scale 2 is 20 pixels, and the sizes follow 20 * (0.6 + 0.4 * force): 12 for no
    // force, 20 for force 1 and 28 for force 2.
    for (auto [force, penSize] : { std::pair { 0.0f, 12.0f }, { 1.0f, 20.0f }, { 2.0f, 28.0f } }) {
        SCOPED_TRACE(force);
        Segment segment({ 0.1, 0.1 }, { 0.2, 0.1 });
        segment.stylusTouch = true;
        segment.force = force;
        for (ZVKMetalBrushDrawingInstrument* brush : { static_cast<ZVKMetalBrushDrawingInstrument*>(pen.get()),
                 static_cast<ZVKMetalBrushDrawingInstrument*>(eraser.get()) }) {
            // Both brushes go through the same steps with the same segment, so a difference in
            // size can come only from the brush.
            brush->clear();
            brush->drawSegments({ segment });
            const auto points = confirmedPoints(*brush);
            ASSERT_FALSE(points.empty());
            // Width 10 at scale 2; the eraser ignores the force.
            EXPECT_FLOAT_EQ(points.front()[2], brush == eraser.get() ? 20.0f : penSize);
        }
    }
}

TEST(ZVKDrawingCanvas, TabletPressureReachesTheBrushWidth)
{
    auto canvas = makeCanvas(100, 50);
    ManualLink* link = nullptr;
    // The canvas is the recognizer's parent and deletes it, here and in the tests below.
    auto recognizer = new ZVKBrushMouseEventsRecognizerView(canvas.get(), manualManager(link));
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    canvas->attachInstrument(pen);
    recognizer->setBrush(pen);
    const auto* stylus = QPointingDevice::primaryPointingDevice();
    auto send = [&](QEvent::Type type, QPointF at, qreal pressure, Qt::MouseButtons buttons) {
        QTabletEvent event(
            type, stylus, at, recognizer->mapToGlobal(at), pressure, 0, 0, 0, 0, 0, {}, Qt::LeftButton, buttons);
        QApplication::sendEvent(recognizer, &event);
        // Qt can turn tablet events that nobody accepts into mouse events, which would feed the
        // same stroke in a second time.
        EXPECT_TRUE(event.isAccepted());
    };
    send(QEvent::TabletPress, { 10, 20 }, 0, Qt::LeftButton);
    send(QEvent::TabletMove, { 30, 20 }, 0, Qt::LeftButton); // no pressure: the narrowest stroke
    const auto points = confirmedPoints(*pen);
    // The move covers 20 points, from x = 10 to x = 30, at two stamps per point. Width 10 at scale
    // 1 without pressure gives 10 * 0.6 = 6.
    ASSERT_EQ(points.size(), 40u);
    EXPECT_FLOAT_EQ(points.front()[2], 6.0f);
    send(QEvent::TabletRelease, { 30, 20 }, 0, Qt::NoButton);
}

TEST(ZVKDrawingCanvas, DisplayLinkTicksDrawWhatInstrumentsHold)
{
    QWidget parent;
    auto* canvas = new ZVKDrawingCanvasRenderableView(QRect(0, 0, 40, 20), 1, &parent);
    ManualLink* link = nullptr;
    // Swaps in a link that the test ticks by hand, so no pass comes from a real display. The link
    // pointer is null until the manager has set it, which must happen before the tick.
    canvas->setDisplayLinkManager(manualManager(link));
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    canvas->attachInstrument(pen);
    pen->drawSegments({ Segment({ 0.25, 0.5 }, { 0.75, 0.5 }) });
    link->tick(1'000'000'000);
    // The tick's drawing does not have to be finished when tick() returns, hence the wait. The
    // stroke runs from x = 10 to x = 30 at y = 10, so the probe is its middle.
    ASSERT_TRUE_SOON(rgba(canvas->drawing(), 20, 10) == (std::array { 255, 0, 0, 255 }));
    EXPECT_EQ(rgba(composedImage(*canvas), 20, 10), (std::array { 255, 0, 0, 255 }));
}

TEST(ZVKDrawingCanvas, PredictedStrokesShowForOnePassAndNeverInThePermanentBuffer)
{
    auto canvas = makeCanvas(40, 20);
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    canvas->attachInstrument(pen);
    Segment predicted({ 0.25, 0.5 }, { 0.75, 0.5 });
    predicted.predicted = true;
    pen->drawSegments({ predicted });
    // The first pass shows the prediction in the composed image and in the preview, while the
    // permanent drawing stays empty.
    canvas->forceDrawInstruments();
    EXPECT_EQ(rgba(composedImage(*canvas), 20, 10), (std::array { 255, 0, 0, 255 }));
    EXPECT_EQ(rgba(canvas->previewView()->presentedImage(), 20, 10), (std::array { 255, 0, 0, 255 }));
    EXPECT_EQ(rgba(canvas->drawing(), 20, 10), (std::array { 0, 0, 0, 0 }));

    // Nothing new was drawn, so this pass has to drop the prediction. If it stayed, wrong guesses
    // about the stroke's path would pile up on screen.
    canvas->forceDrawInstruments();
    EXPECT_EQ(rgba(composedImage(*canvas), 20, 10), (std::array { 0, 0, 0, 0 }));
    EXPECT_EQ(rgba(canvas->drawing(), 20, 10), (std::array { 0, 0, 0, 0 }));

    // Confirmed strokes stay.
    pen->drawSegments({ Segment({ 0.25, 0.5 }, { 0.75, 0.5 }) });
    canvas->forceDrawInstruments();
    EXPECT_EQ(rgba(canvas->drawing(), 20, 10), (std::array { 255, 0, 0, 255 }));
    EXPECT_EQ(rgba(composedImage(*canvas), 20, 10), (std::array { 255, 0, 0, 255 }));
}

TEST(ZVKDrawingCanvas, NoPassDrawsWhileTheApplicationIsInactive)
{
    auto canvas = makeCanvas(40, 20);
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    canvas->attachInstrument(pen);
    // Set before the segments are drawn, so they arrive while the canvas is inactive.
    canvas->setApplicationIsActive(false);
    pen->drawSegments({ Segment({ 0.25, 0.5 }, { 0.75, 0.5 }) });
    canvas->forceDrawInstruments();
    EXPECT_EQ(rgba(canvas->drawing(), 20, 10), (std::array { 0, 0, 0, 0 }));
    canvas->setApplicationIsActive(true);
    // The segments are not sent again: the pen has held on to them, and the first pass after
    // activation draws them.
    canvas->forceDrawInstruments();
    EXPECT_EQ(rgba(canvas->drawing(), 20, 10), (std::array { 255, 0, 0, 255 }));
}

TEST(ZVKDrawingCanvas, EraserClearsWhereItPasses)
{
    auto canvas = makeCanvas(40, 40);
    QImage blue(40, 40, QImage::Format_ARGB32_Premultiplied);
    blue.fill(QColor(0, 0, 255));
    canvas->setDrawing(blue);
    auto eraser = std::make_shared<ZVKEraserDrawingInstrument>();
    canvas->attachInstrument(eraser);
    // The pass runs from x = 10 to x = 30 at y = 20. With width 10 it reaches about 5 pixels to
    // each side, so (20, 20) is cleared, while (20, 5) above it and (2, 20) left of it keep their
    // blue.
    eraser->drawSegments({ Segment({ 0.25, 0.5 }, { 0.75, 0.5 }) });
    canvas->forceDrawInstruments();
    const QImage drawing = canvas->drawing();
    EXPECT_EQ(rgba(drawing, 20, 20), (std::array { 0, 0, 0, 0 }));
    EXPECT_EQ(rgba(drawing, 20, 5), (std::array { 0, 0, 255, 255 }));
    EXPECT_EQ(rgba(drawing, 2, 20), (std::array { 0, 0, 255, 255 }));
}

TEST(ZVKDrawingCanvas, StoredBrushContentReplaysToTheSamePixels)
{
    auto first = makeCanvas(64, 48);
    auto second = makeCanvas(64, 48);
    auto recorder = std::make_shared<Recorder>();
    auto marker = std::make_shared<ZVKMarkerDrawingInstrument>();
    marker->setDelegate(recorder);
    // Width and colour differ from the new instrument's own below, so a replay that failed to
    // restore them would not give the same pixels.
    marker->setWidth(6);
    marker->setColor(ZVKColor::colorWithHexString("#0080ffff"));
    first->attachInstrument(marker);
    Segment predicted({ 0.5, 0.5 }, { 0.9, 0.9 });
    predicted.predicted = true;
    // Three segments go in with one call, but the predicted one must be missing from what the
    // delegate gets.
    marker->drawSegments({ Segment({ 0.1, 0.2 }, { 0.6, 0.3 }), Segment({ 0.6, 0.3 }, { 0.5, 0.8 }), predicted });
    marker->drawSegments({});
    first->forceDrawInstruments();

    // Confirmed segments only; an empty list reports the zero point and no content.
    ASSERT_EQ(recorder->contents.size(), 1u);
    EXPECT_EQ(recorder->contents[0].value("s").toArray()->size(), 2u);
    EXPECT_EQ(*recorder->contents[0].value("c").toString(), "#0080ffff");
    // There is one point per call: the start of the first segment for the first, the zero point
    // for the empty list.
    EXPECT_EQ(recorder->points, (std::vector<platform::Point> { { 0.1, 0.2 }, {} }));

    auto replayed = std::make_shared<ZVKMarkerDrawingInstrument>();
    // Starts without the recorded settings, so whatever makes the two drawings equal has to come
    // from the stored content.
    second->attachInstrument(replayed);
    ASSERT_TRUE(replayed->drawContent(recorder->contents[0]));
    second->forceDrawInstruments();
    const QImage expected = first->drawing();
    // Two empty drawings would be equal as well. Pixel (19, 11) lies on the first segment, which
    // runs from about (6, 10) to (38, 14), and shows that something was drawn.
    EXPECT_NE(rgba(expected, 19, 11), (std::array { 0, 0, 0, 0 }));
    EXPECT_EQ(second->drawing(), expected);
}

TEST(ZVKDrawingCanvas, ReplayRefusesContentItCannotRead)
{
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    const ZVKValue segments = ZVKValue::Array { Segment({ 0, 0 }, { 1, 1 }).convertToDictionary() };
    // The pen is on no canvas here, so content can be read and its settings taken over before
    // anything is attached.
    ASSERT_TRUE(pen->drawContent(ZVKDictionary { { "w", 3.0 }, { "c", "#FF000080" }, { "s", segments } }));
    const auto halfRed = pen->color();
    EXPECT_EQ(halfRed->r(), 1.0f);
    EXPECT_EQ(halfRed->g(), 0.0f);
    // 80 in hex is 128 of 255, or 0.50196, just within the tolerance of 0.002 around one half.
    EXPECT_NEAR(halfRed->a(), 0.5f, 0.002f);
    struct Case {
        const char* what;
        ZVKDictionary content;
    };
    // Every case has one thing wrong and the rest readable, so each refusal has a single cause.
    for (const Case& c : {
             Case { "colour by name", { { "w", 4.0 }, { "c", "red" }, { "s", segments } } },
             Case { "no segments", { { "w", 4.0 }, { "c", "#00ff00ff" } } },
             Case { "a segment that is no dictionary",
                 { { "w", 4.0 }, { "c", "#00ff00ff" }, { "s", ZVKValue::Array { 1 } } } },
         })
        EXPECT_FALSE(pen->drawContent(c.content)) << c.what;
    // A refused content can thus leave its colour on the pen, and callers must not take a refusal
    // to mean that nothing changed.
    EXPECT_EQ(pen->color()->hexString(), "#00ff00ff"); // set before the bad segment was found
}

// A click without movement leaves a 2-point dot, with and without filtering.
TEST(ZVKDrawingCanvas, AClickLeavesADotInBothRecognizerModes)
{
    for (bool filtering : { false, true }) {
        SCOPED_TRACE(filtering);
        auto canvas = makeCanvas(60, 40);
        ManualLink* link = nullptr;
        auto recognizer = new ZVKBrushMouseEventsRecognizerView(canvas.get(), manualManager(link));
        recognizer->setFiltering(filtering);
        auto pen = std::make_shared<ZVKPenDrawingInstrument>();
        auto recorder = std::make_shared<Recorder>();
        pen->setDelegate(recorder);
        canvas->attachInstrument(pen);
        recognizer->setBrush(pen);
        canvas->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
        // Press and release come at the same place with no move between them, so the dot cannot
        // come from a dragged segment.
        QTest::mouseClick(recognizer, Qt::LeftButton, {}, QPoint(30, 20));
        EXPECT_EQ(recorder->events, (std::vector<std::string> { "start", "stop" }));
        canvas->forceDrawInstruments();
        const QImage drawing = canvas->drawing();
        EXPECT_EQ(rgba(drawing, 30, 20), (std::array { 255, 0, 0, 255 }));
        // Fifteen pixels above the click, well outside the dot, where nothing may be drawn.
        EXPECT_EQ(rgba(drawing, 30, 5), (std::array { 0, 0, 0, 0 }));
    }
}

TEST(ZVKBrushMouseEventsRecognizerView, FilteringMergesJitterAndHandsOverOnTicks)
{
    auto canvas = makeCanvas(200, 100);
    ManualLink* link = nullptr;
    auto recognizer = new ZVKBrushMouseEventsRecognizerView(canvas.get(), manualManager(link));
    recognizer->setFiltering(true);
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    auto recorder = std::make_shared<Recorder>();
    pen->setDelegate(recorder);
    canvas->attachInstrument(pen);
    recognizer->setBrush(pen);
    canvas->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));

    QTest::mousePress(recognizer, Qt::LeftButton, {}, QPoint(20, 50));
    // The moves are 5 points apart, and each one moves the end of the same pending segment instead
    // of adding another. The last x of 35 on a canvas 200 wide gives an end of 0.175.
    for (int x : { 25, 30, 35 }) // three small moves: one pending segment
        QTest::mouseMove(recognizer, QPoint(x, 50));
    ASSERT_EQ(recognizer->pendingSegments().size(), 1u);
    EXPECT_EQ(recognizer->pendingSegments()[0].endPoint, (platform::Point { 35.0 / 200, 0.5 }));
    QTest::mouseMove(recognizer, QPoint(55, 50)); // 20 points: a segment of its own
    EXPECT_EQ(recognizer->pendingSegments().size(), 2u);

    // Counted from here, since earlier input may already have reported something.
    const std::size_t reportsBefore = recorder->contents.size();
    link->tick(1'000'000'000);
    ASSERT_TRUE_SOON(recognizer->pendingSegments().empty());
    ASSERT_EQ(recorder->contents.size(), reportsBefore + 1);
    // Both pending segments go over in one report, not one report each.
    EXPECT_EQ(recorder->contents.back().value("s").toArray()->size(), 2u);
    // Within 1/35 s of the last hand-over a tick hands nothing over.
    QTest::mouseMove(recognizer, QPoint(80, 50));
    // 20 ms after the last hand-over is less than 1/35 s, about 28.6 ms, so the new segment has to
    // stay pending.
    link->tick(1'000'000'000 + 20'000'000);
    // Lets anything the tick has posted run first. Without this a hand-over that came too early
    // could go unnoticed.
    QCoreApplication::processEvents();
    EXPECT_EQ(recognizer->pendingSegments().size(), 1u);
    // The release empties the pending list without waiting for a tick, so the end of a stroke is
    // not held back by the time limit.
    QTest::mouseRelease(recognizer, Qt::LeftButton, {}, QPoint(80, 50));
    EXPECT_TRUE(recognizer->pendingSegments().empty());
}

} // namespace

#include "OrbiskCorvex/core/drawing/ZVKShapeDrawingInstrument.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"
#include "OrbiskCorvex/tests/ZVKRenderableViewsTestSupport.h"

namespace {

// Stands for the mixer's output under the canvas.
class MixerStandIn : public ZVKRenderableView {
public:
    using ZVKRenderableView::ZVKRenderableView;
    // Draws no pixels itself: it sets a context made for the mixer's output and completes before
    // it returns. The colour seen around the canvas comes from the texture given to the passes.
    void performRenderWithCompletion(RenderCompletion completion) override
    {
        setOffscreenContext(ZVKRenderableViewContext::createVideoRenderableViewContextForBlendoraOutput());
        completion(true);
    }
};

// Copies the drawing pixel by pixel for the CPU reference, turning bytes into floats from 0 to 1,
// so 255 becomes 1.0.
cpuref::Image imageFromDrawing(const QImage& drawing)
{
    cpuref::Image image(drawing.width(), drawing.height());
    for (int y = 0; y < drawing.height(); ++y)
        for (int x = 0; x < drawing.width(); ++x) {
            const auto p = rgba(drawing, x, y);
            image.at(x, y) = { p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f };
        }
    return image;
}

// A canvas with a replayed stroke and a replayed shape, composed over the mixer's frame in the
// first two passes, against the canvas's own pixels laid over the mixer's colour on the CPU.
TEST(ZVKDrawingCanvasComposition, ReplayedDrawingsComposeIntoTheFirstPasses)
{
    const int width = 320, height = 180;
    const cpuref::Color mixerColor { 0, 0, 1, 1 };
    auto mixer = ZVKBlendora::initWithOutputVideoSize({ double(width), double(height) }, mixertest::floatFormat());
    ASSERT_NE(mixer, nullptr);
    auto capture = viewtest::captureView(width, height);
    auto composer = ZVKRenderableViewsComposer::initWithBlendora(mixer, capture.get());
    ASSERT_NE(composer, nullptr);
    auto listener = std::make_shared<viewtest::RecordingListener>();
    const auto mixerTexture = viewtest::solidTexture(width, height, mixerColor);

    // Sibling widgets stack in the order they are created, so the canvas made after this one lies
    // on top of it.
    auto* background = new MixerStandIn(capture.get());
    background->setGeometry(0, 0, width, height);
    const QRect place(40, 30, 160, 100);
    auto* canvas = new ZVKDrawingCanvasRenderableView(place, 1, capture.get());
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    auto shapes = std::make_shared<ZVKShapeDrawingInstrument>();
    canvas->attachInstrument(pen);
    canvas->attachInstrument(shapes);
    // On the 160 x 100 canvas the stroke runs from (16, 20) to (96, 20), 8 wide. The rectangle
    // below spans (80, 50) to (144, 90).
    ASSERT_TRUE(pen->drawContent(ZVKDictionary { { "w", 8.0 }, { "c", "#ff0000ff" },
        { "s", ZVKValue::Array { Segment({ 0.1, 0.2 }, { 0.6, 0.2 }).convertToDictionary() } } }));
    ASSERT_TRUE(shapes->drawContent(ZVKDictionary { { "startPoint", "{0.5, 0.5}" }, { "endPoint", "{0.9, 0.9}" },
        { "permanent", true }, { "width", 4.0 }, { "type", 0 }, { "color", "#00ff00ff" } }));
    // An empty block that waits its turn on the video queue, so work queued there by the replays
    // comes before the forced pass.
    onVideo([] {});
    canvas->forceDrawInstruments();

    capture->show();
    composer->addListener(listener);
    composer->setRunning(true);
    composer->setRenderingPasses(2);
    // The call returns after the passes have run, so the frames can be taken without a wait.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(
        [&] { composer->performRenderingPassesWithVideoTexture(mixerTexture); });
    const auto frames = listener->takeFrames();
    ASSERT_EQ(frames.size(), 2u);

    cpuref::Image expected(width, height, mixerColor);
    // QRect::right() is the last column inside, 40 + 160 - 1 = 199, so 1 is added to get the outer
    // edge at 200. The same goes for bottom().
    cpuref::drawQuad(expected,
        { float(place.left()), float(place.top()), float(place.right() + 1), float(place.bottom() + 1) },
        imageFromDrawing(canvas->drawing()));
    // Positions are in the window: the canvas's offset (40, 30) plus a point on the canvas, so
    // (90, 50) is (50, 20) on the canvas.
    const std::vector<std::pair<int, int>> probes { { 40 + 50, 30 + 20 }, // the stroke
        { 40 + 80, 30 + 70 }, // the rectangle's left edge
        { 40 + 100, 30 + 70 }, // inside the rectangle: nothing drawn
        { 10, 10 }, // outside the canvas
        { 40 + 16, 30 + 20 } }; // the stroke's rounded start
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.pass);
        for (auto [x, y] : probes)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(frame.image.at(x, y)[c], expected.at(x, y)[c], 2.5f / 255) << x << "," << y;
        // The expected image is built from the canvas's own drawing, so an empty canvas would
        // match it too. These two fixed colours show that the stroke and the rectangle are really
        // there.
        EXPECT_NEAR(frame.image.at(90, 50)[0], 1.0f, 2.5f / 255); // red
        EXPECT_NEAR(frame.image.at(120, 100)[1], 1.0f, 2.5f / 255); // green
    }
    EXPECT_EQ(frames[0].pass, 0u);
    EXPECT_EQ(frames[1].pass, 1u);
}

} // namespace
