#pragma once

#include "KalvoCompanion/display3d/VeyraDevice.h"

#include <QFont>
#include <QSizeF>

#include <optional>
#include <variant>
#include <vector>

namespace kalvo {

// How the download overlay is drawn: a small ringed gauge, a gauge filling the overlay, or the
// large sizes of the 3D display accessory.
struct ProgressIndicatorMode {
    enum class Kind { veyra, compact, expanded };
    Kind kind = Kind::expanded;
    VeyraDevice::Version version = VeyraDevice::Version::unknown; // veyra only

    static ProgressIndicatorMode compact() { return { Kind::compact, VeyraDevice::Version::unknown }; }
    static ProgressIndicatorMode expanded() { return { Kind::expanded, VeyraDevice::Version::unknown }; }
    static ProgressIndicatorMode veyra(VeyraDevice::Version version) { return { Kind::veyra, version }; }
    bool operator==(const ProgressIndicatorMode&) const = default;
};

struct GaugeStyle {
    qreal lineWidth = 6;
    bool roundCap = false; // else square
    qreal padding = 3;
    bool backgroundRing = false;
    std::optional<QSizeF> frame; // fixed gauge size, else the layout's
};

struct ProgressCaptionStyle {
    qreal iconMaximumWidth = 256;
    qreal fontSize = 11.5;
    bool black = false; // weight
    qreal offsetDown = 42;
};

GaugeStyle gaugeStyle(const ProgressIndicatorMode& mode);
ProgressCaptionStyle captionStyle(const ProgressIndicatorMode& mode);

// One trimmed stretch of the gauge's ellipse, in fractions of the full path (0...1), the path
// starting at the rightmost point and running clockwise on screen.
struct ArcTrim {
    qreal from = 0;
    qreal to = 0;
    bool operator==(const ArcTrim&) const = default;
};

// The arcs drawn for a fraction: together one arc from 12 o'clock clockwise over the fraction.
std::vector<ArcTrim> progressArcTrims(qreal fraction);
// QPainter angles (1/16 degree, counter-clockwise from 3 o'clock) of a trim: start and span.
std::pair<int, int> painterAngles(const ArcTrim& trim);

} // namespace kalvo
