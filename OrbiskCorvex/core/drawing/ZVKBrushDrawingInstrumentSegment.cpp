/*
 * Makes brush segments from pointer events or dictionaries and writes them back out, in a live
 * form with points as number arrays and an archived form with points as text. Points are fractions
 * of the canvas size, so lengths and angles taken from them are in that normalised space too.
 * Reading the live form with stylus touch set also posts a notification, and copying goes through
 * that same reader.
 */
#include "OrbiskCorvex/core/drawing/ZVKBrushDrawingInstrumentSegment.h"

#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "OrbiskCorvex/core/utilities/ZVKPointStrings.h"

#include <cmath>

const char* const ZVKBrushDrawingInstrumentSegmentHandleStylusTouchNotification
    = "ZVKBrushDrawingInstrumentSegmentHandleStylusTouchNotification";

double angleBetween(platform::Point a, platform::Point b)
{
    // The vector runs from b to a: a = (0, 0) and b = (1, 0) give 180, not 0.
    return std::atan2(a.y - b.y, a.x - b.x) * 57.29577951308232;
}

double radiansBetween(platform::Point a, platform::Point b)
{
    return std::atan2(a.y - b.y, a.x - b.x);
}

double distanceBetween(platform::Point a, platform::Point b)
{
    // The squares are summed in double and narrowed to float before the root, so the result has
    // only single precision.
    return std::sqrt(float((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y)));
}

double radiansToDegrees(double radians)
{
    return radians * 57.29577951308232;
}

double degreesToRadians(double degrees)
{
    return degrees * 3.141592653589793 / 180;
}

ZVKBrushDrawingInstrumentSegment ZVKBrushDrawingInstrumentSegment::segmentWithEvent(ZVKBrushEventType type,
    platform::Point location, platform::Size bounds, platform::Point& previousPosition, std::optional<Stylus> stylus)
{
    ZVKBrushDrawingInstrumentSegment segment;
    // Only a drag has a length of its own; a press or release starts and ends at location.
    platform::Point start = type == ZVKBrushEventType::LeftMouseDragged ? previousPosition : location;
    platform::Point end = location;
    // A release always arrives here with equal points, so it is widened after a drag as well as
    // after a click. At (50, 20) on a 100 by 200 canvas it becomes (0.49, 0.1) to (0.51, 0.1).
    if (type == ZVKBrushEventType::LeftMouseUp && start == end) {
        start.x -= 1;
        end.x += 1;
    }
    // An empty canvas divides by 1, which avoids infinite coordinates but leaves them in canvas
    // points.
    const double width = bounds.width > 0 ? bounds.width : 1;
    const double height = bounds.height > 0 ? bounds.height : 1;
    segment.startPoint = { start.x / width, start.y / height };
    segment.endPoint = { end.x / width, end.y / height };
    if (stylus) {
        segment.stylusTouch = true;
        segment.force = stylus->force;
        segment.maxForce = stylus->maxForce;
        segment.azimuth = stylus->azimuth;
        segment.elevation = stylus->elevation;
    }
    // Stored for presses too, so the first drag of a stroke begins where the button went down.
    previousPosition = location;
    return segment;
}

namespace {

std::optional<platform::Point> pointFromArray(const ZVKValue& value)
{
    // Null for anything but an array; extra elements past the second are ignored, and one
    // non-number rejects the whole point.
    const auto* array = value.toArray();
    if (!array || array->size() < 2)
        return std::nullopt;
    auto x = (*array)[0].toDouble();
    auto y = (*array)[1].toDouble();
    if (!x || !y)
        return std::nullopt;
    return platform::Point { *x, *y };
}

float floatValue(const ZVKDictionary& dictionary, std::string_view key)
{
    return float(dictionary.value(key).toDouble().value_or(0));
}

} // namespace

ZVKBrushDrawingInstrumentSegment ZVKBrushDrawingInstrumentSegment::segmentWithDictionary(
    const ZVKDictionary& parameters)
{
    ZVKBrushDrawingInstrumentSegment segment;
    // The form of "s" decides how both points are read.
    if (const auto* text = parameters.value("s").toString()) {
        // Once "s" is text, an "e" given as an array is not read and the end point keeps its
        // default.
        segment.startPoint = ZVKPointFromString(*text);
        if (const auto* end = parameters.value("e").toString())
            segment.endPoint = ZVKPointFromString(*end);
    } else {
        segment.startPoint = pointFromArray(parameters.value("s")).value_or(platform::Point {});
        segment.endPoint = pointFromArray(parameters.value("e")).value_or(platform::Point {});
    }
    const auto& touch = parameters.value("tt");
    // Accepts a number or a boolean; a missing or other value means no touch.
    segment.stylusTouch = touch.toInteger().value_or(touch.toBool().value_or(false) ? 1 : 0) != 0;
    if (segment.stylusTouch) {
        // Observers see the points and the touch flag already set, but force, angles, phase and
        // predicted still at their defaults. The object is this local segment, so an observer must
        // not keep the pointer.
        ZVKNotificationCenter::defaultCenter().post(
            ZVKBrushDrawingInstrumentSegmentHandleStylusTouchNotification, &segment);
        segment.force = floatValue(parameters, "tf");
        segment.maxForce = floatValue(parameters, "mf");
        segment.azimuth = floatValue(parameters, "a");
        segment.elevation = floatValue(parameters, "el");
    }
    segment.phase = parameters.value("tp").toInteger().value_or(0);
    const auto& predicted = parameters.value("p");
    segment.predicted = predicted.toBool().value_or(predicted.toInteger().value_or(0) != 0);
    return segment;
}

ZVKDictionary ZVKBrushDrawingInstrumentSegment::convertToDictionary() const
{
    // "an" and "l" are computed from the points for the reader's use; neither decoder reads them
    // back, so changing them in the dictionary has no effect.
    return ZVKDictionary {
        { "s", ZVKValue::Array { startPoint.x, startPoint.y } },
        { "e", ZVKValue::Array { endPoint.x, endPoint.y } },
        { "p", predicted },
        { "tt", stylusTouch },
        { "tf", double(force) },
        { "mf", double(maxForce) },
        { "a", double(azimuth) },
        { "el", double(elevation) },
        { "tp", phase },
        { "an", double(angle()) },
        { "l", double(lineLength()) },
    };
}

void ZVKBrushDrawingInstrumentSegment::encodeWithCoder(ZVKDictionary& coder) const
{
    coder.set("s", ZVKStringFromPoint(startPoint));
    coder.set("e", ZVKStringFromPoint(endPoint));
    coder.set("p", predicted);
    coder.set("tt", stylusTouch);
    coder.set("tf", double(force));
    coder.set("mf", double(maxForce));
    coder.set("a", double(azimuth));
    coder.set("el", double(elevation));
    coder.set("tp", phase);
    coder.set("an", double(angle()));
    coder.set("l", double(lineLength()));
}

ZVKBrushDrawingInstrumentSegment ZVKBrushDrawingInstrumentSegment::initWithCoder(const ZVKDictionary& coder)
{
    ZVKBrushDrawingInstrumentSegment segment;
    if (const auto* start = coder.value("s").toString())
        segment.startPoint = ZVKPointFromString(*start);
    if (const auto* end = coder.value("e").toString())
        segment.endPoint = ZVKPointFromString(*end);
    // Unlike segmentWithDictionary, this takes the flags only as booleans and posts no
    // notification, whatever the touch flag says.
    segment.predicted = coder.value("p").toBool().value_or(false);
    segment.stylusTouch = coder.value("tt").toBool().value_or(false);
    segment.force = floatValue(coder, "tf");
    segment.maxForce = floatValue(coder, "mf");
    segment.azimuth = floatValue(coder, "a");
    segment.elevation = floatValue(coder, "el");
    segment.phase = coder.value("tp").toInteger().value_or(0);
    return segment;
}

ZVKBrushDrawingInstrumentSegment ZVKBrushDrawingInstrumentSegment::copy() const
{
    // Goes through the dictionary reader, so copying a segment with stylus touch posts the
    // notification again. Force is read only when touch is set; without it the copy has force 0.
    auto result = segmentWithDictionary(ZVKDictionary {
        { "s", ZVKValue::Array { startPoint.x, startPoint.y } },
        { "e", ZVKValue::Array { endPoint.x, endPoint.y } },
        { "tt", stylusTouch },
        { "tf", double(force) },
        { "tp", phase },
    });
    // The short dictionary has no "p", so the flag is carried over by hand.
    result.predicted = predicted;
    return result;
}

float ZVKBrushDrawingInstrumentSegment::angle() const
{
    return float(angleBetween(startPoint, endPoint));
}

float ZVKBrushDrawingInstrumentSegment::lineLength() const
{
    // Width and height are scaled separately, so on a canvas that is not square equal values need
    // not mean equal distances in points.
    return float(distanceBetween(startPoint, endPoint));
}
