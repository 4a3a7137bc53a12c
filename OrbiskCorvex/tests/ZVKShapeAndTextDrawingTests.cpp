/*
 * Drives shape and text drawing through mouse and key events or direct calls, then checks two
 * images: the canvas's permanent drawing and the composed image, which also shows what is still
 * provisional. Shapes travel through the video queue, so those tests wait for it before forcing a
 * pass. Text is edited in a live draft whose rendering is coalesced, so those tests wait on the
 * event loop and reach the permanent drawing at a forced pass. The delegate's recorded
 * dictionaries are fed to a second instrument, which has to produce identical pixels.
 */
#include "OrbiskCorvex/core/drawing/ZVKShapeDrawingInstrument.h"
#include "OrbiskCorvex/core/drawing/ZVKShapeMouseEventsRecognizerView.h"
#include "OrbiskCorvex/core/drawing/ZVKTextDrawingInstrument.h"
#include "OrbiskCorvex/core/drawing/ZVKTextDrawingMouseEventsRecognizerView.h"
#include "OrbiskCorvex/core/utilities/ZVKPointStrings.h"
#include "OrbiskCorvex/tests/ZVKDrawingTestSupport.h"
#include "testing/WaitChecks.h"

#include <QTest>
#include <QTextCursor>

#include <gtest/gtest.h>

using namespace drawingtest;

namespace {

// Waits for the shape queued on the video queue, then draws.
void takeAndDraw(ZVKDrawingCanvasRenderableView& canvas)
{
    // The task itself does nothing; the wait is what counts, since a pass forced earlier could run
    // before the shape has reached the instrument.
    onVideo([] {});
    canvas.forceDrawInstruments();
}

// The test receives the channels in the order red, green, blue, alpha, each from 0 to 255, so p[3]
// > 0 counts the pixels on which something has been drawn.
int countPixels(const QImage& image, const std::function<bool(std::array<int, 4>)>& test)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += test(rgba(image, x, y)) ? 1 : 0;
    return count;
}

// Presses, moves and releases once in each direction on a fresh canvas and keeps both final
// drawings. Mouse positions are in points and the canvas has a scale of 2, so (10, 8) lands on
// pixel (20, 16) and (50, 30) on (100, 60).
TEST(ZVKShapeDrawingInstrument, ADragInEitherDirectionDrawsTheSameRectangle)
{
    std::vector<QImage> drawings;
    for (auto [from, to] : { std::pair { QPoint(10, 8), QPoint(50, 30) }, { QPoint(50, 30), QPoint(10, 8) } }) {
        auto canvas = makeCanvas(64, 40, 2);
        auto shapes = std::make_shared<ZVKShapeDrawingInstrument>();
        shapes->setColor(ZVKColor::blueColor());
        shapes->setWidth(2);
        canvas->attachInstrument(shapes);
        auto recognizer = new ZVKShapeMouseEventsRecognizerView(canvas.get());
        recognizer->setShapeInstrument(shapes);
        canvas->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
        QTest::mousePress(recognizer, Qt::LeftButton, {}, from);
        // Both directions pass through the same midpoint, (30, 19), with the button still down.
        QTest::mouseMove(recognizer, (from + to) / 2);
        takeAndDraw(*canvas);
        // While dragged the shape is provisional.
        EXPECT_EQ(countPixels(canvas->drawing(), [](auto p) { return p[3] > 0; }), 0);
        // The composed image does hold the dragged shape, so the zero count above means
        // provisional and not that drawing failed.
        EXPECT_GT(countPixels(composedImage(*canvas), [](auto p) { return p[3] > 0; }), 0);
        QTest::mouseRelease(recognizer, Qt::LeftButton, {}, to);
        takeAndDraw(*canvas);
        drawings.push_back(canvas->drawing());
        EXPECT_FALSE(shapes->currentShape()); // a final shape is drawn once
    }
    ASSERT_EQ(drawings.size(), 2u);
    // Image equality compares the pixels, so start and end have to be brought into one order
    // before the stroke is drawn.
    EXPECT_EQ(drawings[0], drawings[1]);
    // Corners of the 4-pixel stroke around (20, 16)-(100, 60) in pixels.
    EXPECT_EQ(rgba(drawings[0], 20, 16), (std::array { 0, 0, 255, 255 }));
    // A width of 2 at scale 2 gives 4 pixels centred on the edge, here 98 to 101 across, so pixel
    // 100 is in its outer half.
    EXPECT_EQ(rgba(drawings[0], 100, 60), (std::array { 0, 0, 255, 255 }));
    // The middle of the rectangle, (20 + 100) / 2 and (16 + 60) / 2, stays clear because the shape
    // is outlined and not filled.
    EXPECT_EQ(rgba(drawings[0], 60, 38), (std::array { 0, 0, 0, 0 }));
}

// Skips the mouse and hands the shape over directly, in fractions of the canvas: 40 points at
// scale 2 are 80 pixels, so 0.25 is pixel 20 and 0.75 is pixel 60.
TEST(ZVKShapeDrawingInstrument, AnOvalStrokeLiesInsideItsRectangle)
{
    auto canvas = makeCanvas(40, 40, 2);
    auto shapes = std::make_shared<ZVKShapeDrawingInstrument>();
    shapes->setShape(1);
    shapes->setWidth(3);
    shapes->setColor(ZVKColor::redColor());
    canvas->attachInstrument(shapes);
    shapes->drawShape({ true, { 0.25, 0.25 }, { 0.75, 0.75 } }); // (20, 20)-(60, 60) in pixels
    takeAndDraw(*canvas);
    const QImage drawing = canvas->drawing();
    // The crop covers pixels 20 to 59 both ways. Equal counts for the whole image and the crop
    // mean that no painted pixel lies outside the rectangle.
    EXPECT_EQ(countPixels(drawing, [](auto p) { return p[3] > 0; }),
        countPixels(drawing.copy(20, 20, 40, 40), [](auto p) { return p[3] > 0; }));
    // Across the middle row the stroke is 3 x 2 pixels wide on each side.
    EXPECT_EQ(rgba(drawing, 20, 40), (std::array { 255, 0, 0, 255 }));
    // Six pixels from 20 on are 20 to 25, and 27 is already hollow. Pixel 26 is not checked, so
    // the test does not depend on how the curved inner edge falls there.
    EXPECT_EQ(rgba(drawing, 25, 40), (std::array { 255, 0, 0, 255 }));
    EXPECT_EQ(rgba(drawing, 27, 40), (std::array { 0, 0, 0, 0 }));
    // The right edge at 60 is exclusive, which makes 59 the outermost pixel of the stroke.
    EXPECT_EQ(rgba(drawing, 59, 40), (std::array { 255, 0, 0, 255 }));
}

// Draws a provisional and then a final shape, checks the dictionaries reported for them, and
// replays the final one on a second canvas.
TEST(ZVKShapeDrawingInstrument, ReportsEveryDrawingAndReplaysTheFinalOne)
{
    auto first = makeCanvas(50, 50);
    auto shapes = std::make_shared<ZVKShapeDrawingInstrument>();
    auto recorder = std::make_shared<Recorder>();
    shapes->setDelegate(recorder);
    shapes->setShape(2);
    shapes->setColor(ZVKColor::greenColor());
    first->attachInstrument(shapes);
    shapes->drawShape({ false, { 0.1, 0.5 }, { 0.5, 0.5 } });
    takeAndDraw(*first);
    shapes->drawShape({ true, { 0.1, 0.5 }, { 0.9, 0.5 } });
    takeAndDraw(*first);
    // Once the final shape has been drawn, neither target has anything left, so a further pass
    // would not draw it twice.
    EXPECT_FALSE(shapes->hasContentToRenderIntoTarget(ZVKDrawingRenderTargetPermanent));
    EXPECT_FALSE(shapes->hasContentToRenderIntoTarget(ZVKDrawingRenderTargetTemporary));
    // The first entry belongs to the provisional shape and the last to the final one; the checks
    // below rely on that order.
    ASSERT_GE(recorder->contents.size(), 2u);
    EXPECT_EQ(recorder->contents.front().value("permanent"), ZVKValue(false));
    const ZVKDictionary final = recorder->contents.back();
    EXPECT_EQ(final.value("permanent"), ZVKValue(true));
    // Points are reported as text, so the expected value goes through the same formatting function
    // instead of being spelled out.
    EXPECT_EQ(*final.value("startPoint").toString(), ZVKStringFromPoint({ 0.1, 0.5 }));
    EXPECT_EQ(*final.value("endPoint").toString(), ZVKStringFromPoint({ 0.9, 0.5 }));
    EXPECT_EQ(*final.value("type").toInteger(), 2);
    // Colours are reported as lower-case red, green, blue and alpha in hexadecimal; opaque green
    // becomes #00ff00ff.
    EXPECT_EQ(*final.value("color").toString(), "#00ff00ff");

    auto second = makeCanvas(50, 50);
    auto replayed = std::make_shared<ZVKShapeDrawingInstrument>();
    second->attachInstrument(replayed);
    ASSERT_TRUE(replayed->drawContent(final));
    takeAndDraw(*second);
    // Two empty canvases would be equal as well, so this makes sure there is something to compare.
    EXPECT_GT(countPixels(first->drawing(), [](auto p) { return p[1] == 255; }), 100);
    EXPECT_EQ(second->drawing(), first->drawing());

    // A value of the wrong type and a missing key are both refused with false; drawContent does
    // not fall back to a default.
    auto bad = final;
    bad.set("permanent", "yes");
    EXPECT_FALSE(replayed->drawContent(bad));
    bad = final;
    bad.remove("color");
    EXPECT_FALSE(replayed->drawContent(bad));

    // A kind without a drawing is still reported.
    recorder->contents.clear();
    shapes->setShape(7);
    shapes->drawShape({ true, { 0.1, 0.1 }, { 0.2, 0.2 } });
    // Taken after the shape is handed over but before the pass, so the comparison covers exactly
    // what that pass changes.
    const QImage before = first->drawing();
    takeAndDraw(*first);
    EXPECT_EQ(first->drawing(), before);
    ASSERT_EQ(recorder->contents.size(), 1u);
    EXPECT_EQ(*recorder->contents[0].value("type").toInteger(), 7);
}

TEST(ZVKTextDraft, ReturnAndTabKeepEditingAndTheSameColourIsNotReapplied)
{
    QWidget window;
    window.resize(200, 100);
    _ZVKTextDraft draft(QRect(0, 0, 200, 100));
    EXPECT_FALSE(draft.insertionPointColor().isValid()); // not in a window yet
    draft.addToSuperview(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    draft.becomeFirstResponder();
    QTest::keyClicks(draft.textVisualElement(), "a");
    QTest::keyClick(draft.textVisualElement(), Qt::Key_Return);
    QTest::keyClick(draft.textVisualElement(), Qt::Key_Tab);
    QTest::keyClicks(draft.textVisualElement(), "b");
    // Return became a newline and Tab a tab character; neither ended the edit nor moved the focus
    // away.
    EXPECT_EQ(draft.plainText(), QString("a\n\tb"));
    EXPECT_TRUE(draft.isFirstResponder());

    auto red = ZVKColor::redColor();
    draft.setTextColor(red);
    draft.textVisualElement()->setTextColor(Qt::blue); // changed behind the draft's back
    // The element stays blue, so the draft compares with the colour it was last given, not with
    // the one the element has now. Code that changes the element directly cannot rely on the draft
    // to restore the colour.
    draft.setTextColor(red);
    EXPECT_EQ(draft.textVisualElement()->textColor(), QColor(Qt::blue));
}

// A canvas with a text instrument and a recorder wired together. The instrument and recorder come
// from their member initialisers, which run before the constructor's body, so the body can already
// connect them. The fixed font size of 14 is what the attribute checks expect.
struct TextCanvas {
    explicit TextCanvas(int width = 160, int height = 80)
        : canvas(makeCanvas(width, height))
    {
        text->setDelegate(recorder);
        text->setFont(QFont(QApplication::font().family(), 14));
        canvas->attachInstrument(text);
        canvas->show();
    }
    // Needs a draft, so a text location must have been set first; without one textDraft() is null.
    void type(const char* characters) { QTest::keyClicks(text->textDraft()->textVisualElement(), characters); }
    std::unique_ptr<ZVKDrawingCanvasRenderableView> canvas;
    std::shared_ptr<ZVKTextDrawingInstrument> text = std::make_shared<ZVKTextDrawingInstrument>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// A change is reported at once, but its rendering waits for a short pause so that quick changes
// share one. The test tells the two apart through the recorder and renderingsCount().
TEST(ZVKTextDrawingInstrument, TypingWithinFiftyMillisecondsRendersOnce)
{
    TextCanvas t;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.canvas.get()));
    t.text->drawTextInLocation(QPointF(10, 10));
    ASSERT_NE(t.text->textDraft(), nullptr);
    EXPECT_EQ(t.recorder->events, (std::vector<std::string> { "start" }));
    // An empty draft reports the instrument's colour and font.
    t.text->setColor(ZVKColor::blueColor());
    ASSERT_FALSE(t.recorder->contents.empty());
    EXPECT_EQ(*t.recorder->contents.back().value("text").toString(), "");
    EXPECT_EQ(
        *t.recorder->contents.back().value("textAttributes").toDictionary()->value("NSColor").toString(), "#0000ffff");
    // The colour's rendering has to be finished before typing starts; otherwise it could merge
    // with that of the keys and the total would not be 2.
    ASSERT_TRUE_SOON(t.text->renderingsCount() >= 1);
    t.type("Hello");
    ASSERT_TRUE_SOON(t.text->renderingsCount() >= 2);
    // More than twice the fifty milliseconds, long enough for a stray extra rendering to show up
    // in the count.
    QTest::qWait(120); // no second rendering follows
    EXPECT_EQ(t.text->renderingsCount(), 2u); // the colour change's, then one for the five keys
    t.canvas->forceDrawInstruments();
    const QImage composed = composedImage(*t.canvas);
    EXPECT_GT(countPixels(composed.copy(10, 10, 80, 30), [](auto p) { return p[3] > 0; }), 20);
    EXPECT_EQ(countPixels(t.canvas->drawing(), [](auto p) { return p[3] > 0; }), 0); // not committed yet
    const auto& last = t.recorder->contents.back();
    EXPECT_EQ(*last.value("text").toString(), "Hello");
    const auto* attributes = last.value("textAttributes").toDictionary();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(*attributes->value("NSColor").toString(), "#0000ffff");
    EXPECT_EQ(*attributes->value("NSFont").toDictionary()->value("fontSize").toDouble(), 14.0);
}

// Places two texts, commits the first by clicking elsewhere and the second by giving up the focus,
// then replays the recorded dictionaries on a new canvas.
TEST(ZVKTextDrawingInstrument, ClickingElsewhereCommitsAndReplayGivesTheSamePixels)
{
    TextCanvas t;
    auto recognizer = new ZVKTextDrawingMouseEventsRecognizerView(t.canvas.get());
    recognizer->setTextDrawingInstrument(t.text);
    recognizer->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.canvas.get()));
    QTest::mouseClick(recognizer, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_NE(t.text->textDraft(), nullptr);
    t.type("Hi");
    ASSERT_TRUE_SOON(t.text->renderingsCount() >= 1);
    // Left of the draft, so the click reaches the recogniser: commits "Hi", the emptied draft moves here.
    QTest::mouseClick(recognizer, Qt::LeftButton, {}, QPoint(4, 50));
    // A placement is reported as a dictionary with the location alone; the replay below recognises
    // it by that size of 1.
    EXPECT_EQ(t.recorder->contents.back().size(), 1u);
    // The location is a fraction of the 160 x 80 canvas with y counted from the bottom: 4 / 160 =
    // 0.025 and 1 - 50 / 80 = 0.375.
    EXPECT_EQ(*t.recorder->contents.back().value("location").toString(), ZVKStringFromPoint({ 0.025, 1 - 50.0 / 80 }));
    // The pass draws "Hi" permanently; the draft takes its new place afterwards through the event
    // loop, hence the wait.
    t.canvas->forceDrawInstruments();
    ASSERT_TRUE_SOON(t.text->textDraft()->frame().topLeft() == QPoint(4, 50));
    EXPECT_EQ(t.text->textDraft()->plainText(), QString());
    t.type("Yo");
    ASSERT_TRUE_SOON(t.text->renderingsCount() >= 3);
    t.text->textDraft()->resignFirstResponder(); // ends the edit: committed at the next pass
    // The end of the edit is reported immediately, before the pass that makes the text permanent
    // and removes the draft.
    EXPECT_EQ(t.recorder->contents.back().value("didEndEditing"), ZVKValue(true));
    EXPECT_EQ(t.recorder->events.back(), "stop");
    t.canvas->forceDrawInstruments();
    ASSERT_TRUE_SOON(t.text->textDraft() == nullptr);
    const QImage committed = t.canvas->drawing();
    EXPECT_GT(countPixels(committed.copy(10, 10, 40, 25), [](auto p) { return p[3] > 0; }), 10);
    EXPECT_GT(countPixels(committed.copy(4, 50, 40, 25), [](auto p) { return p[3] > 0; }), 10);

    // The recorded sequence on another canvas.
    TextCanvas replay;
    // Contents have to be replayed in their recorded order and one at a time, since each changes
    // the state the next one builds on.
    for (const auto& content : t.recorder->contents) {
        ASSERT_TRUE(replay.text->drawContent(content));
        if (content.size() == 1 || content.contains("didEndEditing")) {
            // Placements and commits take effect at a pass, after the draft's rendering.
            ASSERT_TRUE_SOON(replay.text->hasContentToRenderIntoTarget(ZVKDrawingRenderTargetPermanent));
            replay.canvas->forceDrawInstruments();
            // Lets what the pass left for this thread run before the next content arrives.
            QCoreApplication::processEvents();
        } else {
            // Slightly longer than the fifty milliseconds, so this content is rendered before the
            // next one replaces it.
            QTest::qWait(60); // the coalesced rendering of the content
        }
    }
    ASSERT_TRUE_SOON(replay.text->textDraft() == nullptr);
    EXPECT_EQ(replay.canvas->drawing(), committed);
}

// After flush() a pass is still needed: it draws the pending text, and the instrument leaves the
// canvas only afterwards, through the event loop.
TEST(ZVKTextDrawingInstrument, FlushCommitsAndDetachesAfterThePermanentPass)
{
    TextCanvas t;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.canvas.get()));
    t.text->drawTextInLocation(QPointF(5, 5));
    t.type("Bye");
    t.text->flush();
    EXPECT_EQ(t.text->canvas(), t.canvas.get()); // still attached: the text is not drawn yet
    t.canvas->forceDrawInstruments();
    ASSERT_TRUE_SOON(t.text->canvas() == nullptr);
    EXPECT_TRUE(t.canvas->activeInstruments().empty());
    EXPECT_GT(countPixels(t.canvas->drawing(), [](auto p) { return p[3] > 0; }), 10);
}

} // namespace
