/*
 * Captures a PDF view's scroll, zoom, size and visible page rectangles in a plain value.
 * newWithPDFView rebuilds the page layout in two passes, first measuring the pages to find the
 * widest, then placing them downwards and keeping those that meet the viewport. A renderer can
 * draw from the result without touching the widget, and two captures can be compared.
 */
#include "OrbiskCorvex/core/views/_ZVKPDFViewState.h"

#include <QGuiApplication>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QScreen>
#include <QScrollBar>

_ZVKPDFViewState _ZVKPDFViewState::newWithPDFView(const QPdfView* view)
{
    _ZVKPDFViewState state;
    if (!view)
        return state;
    state.viewPtr = std::uint64_t(reinterpret_cast<std::uintptr_t>(view));
    auto* navigator = const_cast<QPdfView*>(view)->pageNavigator();
    // A current page of -1 would wrap to a huge unsigned number, so it is held at 0.
    state.pageNumber = std::uint64_t(std::max(0, navigator->currentPage()));
    const int scrollX = view->horizontalScrollBar()->value(), scrollY = view->verticalScrollBar()->value();
    // The scroll position stands for the destination: it changes with every scroll.
    state.point = { double(scrollX), double(scrollY) };
    state.scaleFactor = view->zoomFactor();
    state.bounds = platform::Rect(0, 0, view->width(), view->height());
    state.document = view->document();
    const QPdfDocument* document = view->document();
    // The scroll, zoom and bounds are still filled in, but no pages are listed.
    if (!document)
        return state;
    // The view's own continuous layout: pages of their point size at the zoom and the screen's
    // resolution, one below the other, centred, between the margins and the spacing.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double resolution = screen ? screen->logicalDotsPerInch() / 72.0 : 1.0;
    const QMargins margins = view->documentMargins();
    std::vector<QSize> sizes;
    int documentWidth = 0;
    for (int page = 0; page < document->pageCount(); ++page) {
        // A page 595 points wide at 96 dpi and zoom 1 is 595 * 96 / 72, rounded to 793 pixels.
        const QSize size = (document->pagePointSize(page) * resolution * view->zoomFactor()).toSize();
        sizes.push_back(size);
        documentWidth = std::max(documentWidth, size.width());
    }
    documentWidth += margins.left() + margins.right();
    const int viewportWidth = view->viewport()->width();
    int pageY = margins.top();
    const QRectF visible(0, 0, view->viewport()->width(), view->viewport()->height());
    for (int page = 0; page < int(sizes.size()); ++page) {
        // Centred in the wider of document and viewport: for a 793 pixel page in a viewport of
        // 1000 that holds the whole document, (1000 - 793) / 2 gives 103.
        const int pageX = (std::max(documentWidth, viewportWidth) - sizes[std::size_t(page)].width()) / 2;
        const QRectF rect(
            pageX - scrollX, pageY - scrollY, sizes[std::size_t(page)].width(), sizes[std::size_t(page)].height());
        if (rect.intersects(visible))
            state.visiblePages.push_back({ page, rect });
        // Hidden pages advance the position too, as the pages below depend on their height.
        pageY += sizes[std::size_t(page)].height() + view->pageSpacing();
    }
    return state;
}

bool _ZVKPDFViewState::isEqualToZVKPDFViewState(const _ZVKPDFViewState& other) const
{
    // Exact comparison: a scroll of one pixel already makes two states differ. The view counts by
    // its address, which is not followed.
    return viewPtr == other.viewPtr && pageNumber == other.pageNumber && point == other.point
        && scaleFactor == other.scaleFactor && bounds == other.bounds;
}
