/*
 * Follows a left-button drag and hands its start and current position to the instrument as
 * normalised shapes. A press fixes the start point, moves update the end, and the release clears
 * the start flag before the last call, which is how handle knows that the shape is final.
 * Positions go through global coordinates into those of the canvas, which may lie elsewhere than
 * this widget.
 */
#include "OrbiskCorvex/core/drawing/ZVKShapeMouseEventsRecognizerView.h"

#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"

#include <QEvent>
#include <QMouseEvent>

ZVKShapeMouseEventsRecognizerView::ZVKShapeMouseEventsRecognizerView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    if (parent)
        setGeometry(parent->rect());
}

std::shared_ptr<ZVKShapeDrawingInstrument> ZVKShapeMouseEventsRecognizerView::shapeInstrument() const
{
    std::lock_guard lock(m_instrumentLock);
    return m_shapeInstrument;
}

void ZVKShapeMouseEventsRecognizerView::setShapeInstrument(std::shared_ptr<ZVKShapeDrawingInstrument> instrument)
{
    std::lock_guard lock(m_instrumentLock);
    m_shapeInstrument = std::move(instrument);
}

bool ZVKShapeMouseEventsRecognizerView::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    // Fits the widget to its new parent after a reparenting; the constructor does the same for the
    // first parent.
    if (event->type() == QEvent::ParentChange && parentWidget())
        setGeometry(parentWidget()->rect());
    return handled;
}

void ZVKShapeMouseEventsRecognizerView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    auto instrument = shapeInstrument();
    auto* canvas = instrument ? instrument->canvas() : nullptr;
    if (!canvas)
        return;
    if (!m_startPointIsSet) {
        const QPointF location = canvas->mapFromGlobal(mapToGlobal(event->position()));
        m_startPoint = { location.x(), location.y() };
        m_startPointIsSet = true;
        if (auto client = instrument->delegate())
            client->instrumentDidStartDrawing(instrument.get());
    }
    // Right after a fresh start the end equals the start, so the drag opens with a provisional
    // shape of zero size.
    handle(event->position());
}

void ZVKShapeMouseEventsRecognizerView::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton)
        handle(event->position());
}

void ZVKShapeMouseEventsRecognizerView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Must come before handle, which marks the shape permanent only while this flag is false.
    m_startPointIsSet = false;
    handle(event->position());
}

void ZVKShapeMouseEventsRecognizerView::handle(QPointF position)
{
    auto instrument = shapeInstrument();
    auto* canvas = instrument ? instrument->canvas() : nullptr;
    // The size check also guards the divisions below.
    if (!canvas || canvas->width() <= 0 || canvas->height() <= 0)
        return;
    const QPointF location = canvas->mapFromGlobal(mapToGlobal(position));
    m_endPoint = { location.x(), location.y() };
    const double w = canvas->width();
    const double h = canvas->height();
    ZVKShapeDrawingInstrumentShapeInfo shape;
    // On a 400 by 200 canvas, a drag from (100, 50) to (200, 100) gives (0.25, 0.25) and (0.5,
    // 0.5). Nothing is clamped, so a drag beyond the canvas gives values outside 0 to 1.
    shape.startPoint = { m_startPoint.x / w, m_startPoint.y / h };
    shape.endPoint = { m_endPoint.x / w, m_endPoint.y / h };
    shape.permanent = !m_startPointIsSet; // only the release's shape is final
    instrument->drawShape(shape);
    if (auto client = instrument->delegate()) {
        if (shape.permanent)
            client->instrumentDidStopDrawing(instrument.get());
        else
            client->instrumentDidDrawAtPoint(instrument.get(), m_endPoint);
    }
}
