/*
 * Bundles a rendered PDF bitmap with the view state behind it, so a receiver can report on the
 * rendering without asking the live view. The context is null when the drawing failed, and the
 * accessors then answer with size 0 and a null image. The sequence number and metadata stay 0
 * until set after construction.
 */
#pragma once

#include "OrbiskCorvex/core/views/ZVKRenderableViewContext.h"
#include "OrbiskCorvex/core/views/_ZVKPDFViewState.h"

#include <QImage>

#include <cstdint>

// One rendering of a PDF view: the bitmap's context and the state it was drawn from.
class _ZVKPDFViewRendererResults {
public:
    _ZVKPDFViewRendererResults(ZVKRenderableViewContextRef context, _ZVKPDFViewState state)
        : m_rendererContext(std::move(context))
        , m_viewState(std::move(state))
    {
    }
    const ZVKRenderableViewContextRef& rendererContext() const { return m_rendererContext; }
    const _ZVKPDFViewState& viewState() const { return m_viewState; }
    void setRenderSequenceNumber(std::uint64_t number) { m_renderSequenceNumber = number; }
    void setCustomUserMetadata(std::uint64_t metadata) { m_customUserMetadata = metadata; }

    // What the PDF view's delegate is told.
    platform::Rect pdfViewBounds() const { return m_viewState.bounds; }
    // The scroll position, as the state stores it, and not a point on a page.
    platform::Point pdfDestinationPoint() const { return m_viewState.point; }
    std::uint64_t bitmapContextWidth() const;
    std::uint64_t bitmapContextHeight() const;
    std::uint64_t renderSequenceNumber() const { return m_renderSequenceNumber; }
    std::uint64_t customUserMetadata() const { return m_customUserMetadata; }
    QImage bitmapCreateImage() const { return m_rendererContext ? m_rendererContext->image() : QImage(); }

private:
    ZVKRenderableViewContextRef m_rendererContext;
    _ZVKPDFViewState m_viewState;
    std::uint64_t m_renderSequenceNumber = 0;
    std::uint64_t m_customUserMetadata = 0;
};
