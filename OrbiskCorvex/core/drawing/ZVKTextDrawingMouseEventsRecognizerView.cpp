/*
 * Turns a left-button release on a transparent overlay into a text placement: the release point
 * goes from widget to global to canvas coordinates and on to the instrument. The instrument
 * pointer is shared state behind a mutex. The overlay takes its parent's rectangle when built and
 * again when given a new parent.
 */
#include "OrbiskCorvex/core/drawing/ZVKTextDrawingMouseEventsRecognizerView.h"

#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"

#include <QEvent>
#include <QMouseEvent>

ZVKTextDrawingMouseEventsRecognizerView::ZVKTextDrawingMouseEventsRecognizerView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    if (parent)
        setGeometry(parent->rect());
}

std::shared_ptr<ZVKTextDrawingInstrument> ZVKTextDrawingMouseEventsRecognizerView::textDrawingInstrument() const
{
    std::lock_guard lock(m_instrumentLock);
    return m_textDrawingInstrument;
}

void ZVKTextDrawingMouseEventsRecognizerView::setTextDrawingInstrument(
    std::shared_ptr<ZVKTextDrawingInstrument> instrument)
{
    std::lock_guard lock(m_instrumentLock);
    m_textDrawingInstrument = std::move(instrument);
}

bool ZVKTextDrawingMouseEventsRecognizerView::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange && parentWidget())
        setGeometry(parentWidget()->rect());
    return handled;
}

void ZVKTextDrawingMouseEventsRecognizerView::mouseReleaseEvent(QMouseEvent* event)
{
    // Holding its own reference keeps the instrument alive through the handler, even if the setter
    // replaces it meanwhile.
    auto instrument = textDrawingInstrument();
    auto* canvas = instrument ? instrument->canvas() : nullptr;
    if (!canvas || event->button() != Qt::LeftButton)
        return;
    instrument->drawTextInLocation(canvas->mapFromGlobal(mapToGlobal(event->position())));
}
