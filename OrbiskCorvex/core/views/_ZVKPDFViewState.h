#pragma once

#include "platform/core/geometry/Geometry.h"

#include <QPdfDocument>
#include <QPointer>
#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <vector>

class QPdfView;

// What a PDF view shows, taken on the main thread: equal states draw equal bitmaps.
class _ZVKPDFViewState {
public:
    // Main thread.
    static _ZVKPDFViewState newWithPDFView(const QPdfView* view);

    bool isEqualToZVKPDFViewState(const _ZVKPDFViewState& other) const;

    std::uint64_t viewPtr = 0;
    std::uint64_t pageNumber = 0;
    platform::Point point;
    double scaleFactor = 1;
    platform::Rect bounds;

    // Where each page lies in the view (its pixels per point and its rectangle in view points),
    // for drawing off the main thread.
    struct VisiblePage {
        int index = 0;
        QRectF rect;
    };
    std::vector<VisiblePage> visiblePages;
    // The document shown (its owner keeps it while the view shows it).
    QPointer<QPdfDocument> document;
};
