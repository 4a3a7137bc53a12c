/*
 * Maps the overlay mode to fixed gauge and caption measures, and turns a progress fraction into
 * arcs that QPainter can draw. progressArcTrims() yields path fractions and painterAngles()
 * converts each one to Qt's units.
 */
#include "ProgressIndicatorStyle.h"

#include <algorithm>
#include <cmath>

namespace kalvo {

GaugeStyle gaugeStyle(const ProgressIndicatorMode& mode)
{
    switch (mode.kind) {
    case ProgressIndicatorMode::Kind::compact:
        return { 6, true, 3, true, QSizeF(36, 36) };
    case ProgressIndicatorMode::Kind::expanded:
        return { 6, false, 3, false, std::nullopt };
    case ProgressIndicatorMode::Kind::veyra:
        break;
    }
    // Reached by the veyra kind, whatever its version.
    return { 20, false, 10, false, std::nullopt };
}

ProgressCaptionStyle captionStyle(const ProgressIndicatorMode& mode)
{
    switch (mode.kind) {
    case ProgressIndicatorMode::Kind::compact:
        return { 256, 13, false, 48 };
    case ProgressIndicatorMode::Kind::expanded:
        return { 256, 11.5, false, 42 };
    case ProgressIndicatorMode::Kind::veyra:
        break;
    }
    if (mode.version == VeyraDevice::Version::v1)
        return { 512, 46, true, 240 };
    return { 512, 40, false, 240 };
}

std::vector<ArcTrim> progressArcTrims(qreal fraction)
{
    // Trims are limited to 0...1; an empty stretch is not drawn.
    std::vector<ArcTrim> trims;
    // The path starts at 3 o'clock, so 12 o'clock lies at 0.75 and an arc beyond a quarter has to
    // wrap. A fraction of 0.5 gives 0.75 to 1 and then 0 to 0.25; zero gives no arcs.
    const ArcTrim first { 0.75, std::clamp(std::min(fraction + 0.75, 1.0), 0.0, 1.0) };
    if (first.to > first.from)
        trims.push_back(first);
    if (fraction > 0.25)
        trims.push_back({ 0, std::clamp(fraction - 0.25, 0.0, 1.0) });
    return trims;
}

std::pair<int, int> painterAngles(const ArcTrim& trim)
{
    // Clockwise on screen is a negative QPainter angle.
    const int start = -int(std::lround(trim.from * 360 * 16));
    const int span = -int(std::lround((trim.to - trim.from) * 360 * 16));
    return { start, span };
}

} // namespace kalvo
