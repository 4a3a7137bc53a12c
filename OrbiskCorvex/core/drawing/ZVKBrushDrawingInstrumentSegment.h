#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <optional>
#include <vector>

// Posted (object: the segment) whenever a segment with stylus touch is read from a dictionary.
ZVK_EXPORT extern const char* const ZVKBrushDrawingInstrumentSegmentHandleStylusTouchNotification;

ZVK_EXPORT double angleBetween(platform::Point a, platform::Point b);
ZVK_EXPORT double radiansBetween(platform::Point a, platform::Point b);
ZVK_EXPORT double distanceBetween(platform::Point a, platform::Point b);
ZVK_EXPORT double radiansToDegrees(double radians);
ZVK_EXPORT double degreesToRadians(double degrees);

// Pointer events a segment can be made from.
enum class ZVKBrushEventType { LeftMouseDown, LeftMouseDragged, LeftMouseUp };

// A straight piece of a brush stroke between two pointer positions, normalised to the canvas
// (y from the top edge down), with the stylus state it was drawn with.
class ZVK_EXPORT ZVKBrushDrawingInstrumentSegment {
public:
    static constexpr std::int64_t kPhaseBegan = 0;
    static constexpr std::int64_t kPhaseMoved = 1;
    static constexpr std::int64_t kPhaseEnded = 3;

    struct Stylus {
        float force = 0;
        float maxForce = 0;
        float azimuth = 0;
        float elevation = 0;
    };

    ZVKBrushDrawingInstrumentSegment() = default;
    ZVKBrushDrawingInstrumentSegment(platform::Point start, platform::Point end)
        : startPoint(start)
        , endPoint(end)
    {
    }

    // From a pointer event at `location` (canvas points, y down) over a canvas of `bounds` size.
    // A drag starts where the previous event of the stroke was (`previousPosition`, updated);
    // a click's mouse-up widens to a dot 2 points long.
    static ZVKBrushDrawingInstrumentSegment segmentWithEvent(ZVKBrushEventType type, platform::Point location,
        platform::Size bounds, platform::Point& previousPosition, std::optional<Stylus> stylus = std::nullopt);
    // The dictionary form; "s" and "e" as two-number arrays or as "{x, y}" point text.
    static ZVKBrushDrawingInstrumentSegment segmentWithDictionary(const ZVKDictionary& parameters);
    ZVKDictionary convertToDictionary() const;
    // The archived form: the same keys, points as "{x, y}" text, typed values; decoding reads
    // every field, the stylus ones too.
    void encodeWithCoder(ZVKDictionary& coder) const;
    static ZVKBrushDrawingInstrumentSegment initWithCoder(const ZVKDictionary& coder);
    // A copy through the short dictionary form: only points, stylus touch, force, phase and
    // the predicted flag survive.
    ZVKBrushDrawingInstrumentSegment copy() const;

    // Degrees of the vector from the end to the start; normalised length (single precision root).
    float angle() const;
    float lineLength() const;

    platform::Point startPoint;
    platform::Point endPoint;
    bool predicted = false;
    bool stylusTouch = false;
    float force = 0;
    float maxForce = 0;
    float azimuth = 0;
    float elevation = 0;
    std::int64_t phase = 0;
};
using ZVKBrushSegments = std::vector<ZVKBrushDrawingInstrumentSegment>;
