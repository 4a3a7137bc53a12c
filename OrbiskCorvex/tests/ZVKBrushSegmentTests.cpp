/*
 * Checks brush segments, the arrow outline and the stylus force curve against values worked out by
 * hand. Segments come from dictionaries, JSON archives, copies or mouse events, and those made
 * from events hold points as fractions of the bounds. Building a segment with stylus touch can
 * also post a notification through a process-wide centre, so the stylus test counts notices across
 * its steps, and their order matters.
 */
#include "OrbiskCorvex/core/drawing/ZVKBezierPathArrowExtension.h"
#include "OrbiskCorvex/core/drawing/ZVKBrushDrawingInstrumentSegment.h"
#include "OrbiskCorvex/core/drawing/ZVKEraserDrawingInstrument.h"
#include "OrbiskCorvex/core/drawing/ZVKPenDrawingInstrument.h"
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"

#include <gtest/gtest.h>

namespace {

using Segment = ZVKBrushDrawingInstrumentSegment;

TEST(ZVKBrushDrawingInstrumentSegment, DictionaryFormDerivesAngleAndLengthFromThePoints)
{
    // The angle is that of start minus end: (-0.5, 0) gives 180 degrees, and the length is 0.5.
    const Segment segment({ 0.25, 0.5 }, { 0.75, 0.5 });
    const auto dictionary = segment.convertToDictionary();
    EXPECT_FLOAT_EQ(float(*dictionary.value("an").toDouble()), 180.0f); // from the end to the start
    EXPECT_FLOAT_EQ(float(*dictionary.value("l").toDouble()), 0.5f);

    // Stored angle and length are ignored when read: both follow the points.
    auto edited = dictionary;
    edited.set("an", 12.0);
    edited.set("l", 9.0);
    edited.set("e", ZVKValue::Array { 0.25, 1.0 });
    const auto read = Segment::segmentWithDictionary(edited);
    // With the end moved to (0.25, 1.0), start minus end is (0, -0.5), hence -90 rather than the
    // stored 12.
    EXPECT_FLOAT_EQ(read.angle(), -90.0f);
    EXPECT_FLOAT_EQ(read.lineLength(), 0.5f);
}

TEST(ZVKBrushDrawingInstrumentSegment, PointsReadAsArraysOrAsPointText)
{
    const auto fromArrays = Segment::segmentWithDictionary(
        ZVKDictionary { { "s", ZVKValue::Array { 0.1, 0.2 } }, { "e", ZVKValue::Array { 0.3, 0.4 } }, { "tp", 1 } });
    const auto fromText
        = Segment::segmentWithDictionary(ZVKDictionary { { "s", "{0.1, 0.2}" }, { "e", "{0.3, 0.4}" }, { "tp", 1 } });
    for (const auto& segment : { fromArrays, fromText }) {
        EXPECT_EQ(segment.startPoint, (platform::Point { 0.1, 0.2 }));
        EXPECT_EQ(segment.endPoint, (platform::Point { 0.3, 0.4 }));
        EXPECT_EQ(segment.phase, 1);
    }
    // A missing key reads as zero.
    const auto empty = Segment::segmentWithDictionary({});
    EXPECT_EQ(empty.endPoint, (platform::Point {}));
    EXPECT_FALSE(empty.predicted);
}

TEST(ZVKBrushDrawingInstrumentSegment, StylusFieldsAreReadOnlyWithStylusTouch)
{
    int notices = 0;
    // The handler writes to the local counter by reference, so it must not be called once this
    // test has returned.
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(
        ZVKBrushDrawingInstrumentSegmentHandleStylusTouchNotification, nullptr, nullptr,
        [&](const ZVKNotification&) { ++notices; });
    ZVKDictionary parameters { { "tf", 0.5 }, { "mf", 2.0 }, { "a", 1.0 }, { "el", 0.25 }, { "p", true } };
    // The stylus keys stay in the dictionary, so the zeros below come from the "tt" flag and not
    // from absent data. The predicted flag is read either way.
    parameters.set("tt", 0);
    const auto mouse = Segment::segmentWithDictionary(parameters);
    EXPECT_FALSE(mouse.stylusTouch);
    EXPECT_EQ(mouse.force, 0);
    EXPECT_EQ(mouse.maxForce, 0);
    EXPECT_TRUE(mouse.predicted);
    EXPECT_EQ(notices, 0);

    parameters.set("tt", 1);
    const auto stylus = Segment::segmentWithDictionary(parameters);
    EXPECT_TRUE(stylus.stylusTouch);
    EXPECT_EQ(stylus.force, 0.5f);
    EXPECT_EQ(stylus.maxForce, 2.0f);
    EXPECT_EQ(stylus.elevation, 0.25f);
    EXPECT_EQ(notices, 1);

    // The archived form keeps every field, stylus ones without stylus touch too.
    auto archivedMouse = stylus;
    archivedMouse.stylusTouch = false;
    archivedMouse.startPoint = { 0.125, 0.75 };
    ZVKDictionary archive;
    archivedMouse.encodeWithCoder(archive);
    // Going through JSON text shows that the archive survives serialisation. Decoding posts no
    // notice, so the count stays at 1.
    const auto unarchived = Segment::initWithCoder(*ZVKDictionary::fromJson(archive.toJson()));
    EXPECT_EQ(unarchived.startPoint, archivedMouse.startPoint);
    EXPECT_EQ(unarchived.force, 0.5f);
    EXPECT_EQ(unarchived.maxForce, 2.0f);
    EXPECT_EQ(unarchived.elevation, 0.25f);
    EXPECT_TRUE(unarchived.predicted);
    EXPECT_EQ(notices, 1);

    // A copy keeps only points, stylus touch, force, phase and the predicted flag.
    const auto copy = stylus.copy();
    EXPECT_EQ(copy.force, 0.5f);
    EXPECT_EQ(copy.maxForce, 0);
    EXPECT_TRUE(copy.predicted);
    // Copying a segment that has stylus touch posts again, which takes the count from 1 to 2.
    EXPECT_EQ(notices, 2);
}

TEST(ZVKBrushDrawingInstrumentSegment, EventsMakeNormalisedSegmentsAndAClickADot)
{
    // Carries the last position from one call to the next, so the three events must run in this
    // order. The press at (50, 50) in 200 by 100 becomes (0.25, 0.5), where the drag then starts.
    platform::Point previous;
    const platform::Size bounds { 200, 100 };
    const auto down = Segment::segmentWithEvent(ZVKBrushEventType::LeftMouseDown, { 50, 50 }, bounds, previous);
    EXPECT_EQ(down.startPoint, down.endPoint);
    const auto drag = Segment::segmentWithEvent(ZVKBrushEventType::LeftMouseDragged, { 100, 25 }, bounds, previous);
    EXPECT_EQ(drag.startPoint, (platform::Point { 0.25, 0.5 })); // from the previous event
    EXPECT_EQ(drag.endPoint, (platform::Point { 0.5, 0.25 }));
    const auto up = Segment::segmentWithEvent(ZVKBrushEventType::LeftMouseUp, { 100, 25 }, bounds, previous);
    // The release falls on the drag's last point, which would leave a segment of no length. It is
    // widened by one pixel to each side instead: x runs from 99 to 101 over 200.
    EXPECT_EQ(up.startPoint, (platform::Point { 99.0 / 200, 0.25 }));
    EXPECT_EQ(up.endPoint, (platform::Point { 101.0 / 200, 0.25 }));
}

TEST(ZVKBezierPathArrowExtension, OutlineFollowsTheDirectionFromStartToEnd)
{
    struct Case {
        QPointF start;
        QPointF end;
        std::vector<QPointF> expected;
    };
    // For a length of 100 the shaft widens from 0.5 to 5 either side of the axis at x = 70, which
    // is 30 short of the tip. The barbs sit 15 out and 2 further back, at 68. The second case maps
    // each (x, y) to (10 - y, 10 + x), so (70, 5) becomes (5, 80).
    const std::vector<Case> cases {
        { { 0, 0 }, { 100, 0 },
            { { 0, 0.5 }, { 70, 5 }, { 68, 15 }, { 100, 0 }, { 68, -15 }, { 70, -5 }, { 0, -0.5 } } },
        // Turned to point up the y axis, starting at (10, 10).
        { { 10, 10 }, { 10, 110 },
            { { 9.5, 10 }, { 5, 80 }, { -5, 78 }, { 10, 110 }, { 25, 78 }, { 15, 80 }, { 10.5, 10 } } },
    };
    for (const auto& c : cases) {
        const auto path = ZVKBezierPathArrowExtension::bezierPathWithArrowFromPoint(c.start, c.end, 10, 30, 30);
        ASSERT_EQ(path.elementCount(), 8); // move, six lines, close
        EXPECT_TRUE(path.elementAt(0).isMoveTo());
        for (int i = 0; i < 7; ++i) {
            EXPECT_NEAR(path.elementAt(i).x, c.expected[i].x(), 1e-9) << i;
            EXPECT_NEAR(path.elementAt(i).y, c.expected[i].y(), 1e-9) << i;
        }
        EXPECT_EQ(QPointF(path.elementAt(7)), c.expected[0]);
    }
    // Coinciding points collapse onto the start.
    const auto point = ZVKBezierPathArrowExtension::bezierPathWithArrowFromPoint({ 3, 4 }, { 3, 4 }, 10, 30, 30);
    // An empty path would let the loop below pass without checking anything.
    ASSERT_GT(point.elementCount(), 0);
    for (int i = 0; i < point.elementCount(); ++i)
        EXPECT_EQ(QPointF(point.elementAt(i)), QPointF(3, 4));
}

TEST(ZVKMetalBrushDrawingInstrument, StylusForceScalesTheWidthWithinBounds)
{
    ZVKPenDrawingInstrument pen;
    ZVKEraserDrawingInstrument eraser;
    // Forces 0 and 2 hit the bounds 0.6 and 1.4: unbounded, 2 would give about 1.73. The
    // coefficient for 0.9 is replaced in the loop, by about 0.92.
    for (auto [force, coefficient] : { std::pair { 0.0, 0.6 }, { 1.0, 1.0 }, { 2.0, 1.4 }, { 0.9, 0.9 } }) {
        SCOPED_TRACE(force);
        if (force == 0.9) // inside the bounds: force ^ (5 / 10 ^ 0.8)
            coefficient = std::pow(0.9, 5 / std::pow(10.0, 0.8));
        EXPECT_NEAR(pen._widthCoefficientForForce(force), coefficient, 1e-12);
    }
    EXPECT_TRUE(pen.considerStylusTouchForce());
    EXPECT_FALSE(eraser.considerStylusTouchForce());
}

} // namespace
