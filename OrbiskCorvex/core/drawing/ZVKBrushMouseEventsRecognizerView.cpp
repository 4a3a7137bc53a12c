/*
 * Turns left-button mouse and tablet input into brush segments and feeds them to the current
 * brush. Each event is mapped to the brush's canvas, given a phase and processed: a press draws at
 * once, a move draws at once or, when filtering, waits in a pending list, and a release flushes
 * that list. Display link ticks also empty the list, through a call queued to the view's own
 * thread. A brush without a canvas gets no input.
 */
#include "OrbiskCorvex/core/drawing/ZVKBrushMouseEventsRecognizerView.h"

#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"

#include <QEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QTabletEvent>

#include <cmath>

namespace {
// 1/35 s as the single-precision value it was written as.
constexpr std::int64_t kHandOverIntervalNs = 28571428;
} // namespace

// Stands between the display link and the view, so the manager shares ownership of this object and
// never of the widget, which its Qt parent may delete.
class ZVKBrushMouseEventsRecognizerView::DisplayLinkListener : public ZVKDisplayLinkManagerDelegate {
public:
    explicit DisplayLinkListener(ZVKBrushMouseEventsRecognizerView* view)
        : m_view(view)
    {
    }
    void displayLinkManagerFiredAtTime(ZVKDisplayLinkManager* manager, const ZVKTimeStamp* time) override
    {
        // Held through the whole call, so cut() cannot return while a tick is still using the
        // view.
        std::lock_guard lock(m_lock);
        if (m_view)
            m_view->displayLinkManagerFiredAtTime(manager, time);
    }
    void cut()
    {
        std::lock_guard lock(m_lock);
        m_view = nullptr;
    }

private:
    std::mutex m_lock;
    ZVKBrushMouseEventsRecognizerView* m_view;
};

ZVKBrushMouseEventsRecognizerView::ZVKBrushMouseEventsRecognizerView(
    QWidget* parent, std::shared_ptr<ZVKDisplayLinkManager> displayLinkManager)
    : QWidget(parent)
    , m_displayLinkManager(displayLinkManager ? std::move(displayLinkManager) : ZVKDisplayLinkManager::sharedManager())
    , m_displayLinkListener(std::make_shared<DisplayLinkListener>(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_segments.reserve(100);
    if (parent)
        setGeometry(parent->rect());
    // Registered last, since ticks may arrive as soon as the listener is added.
    m_displayLinkManager->addListener(m_displayLinkListener);
}

ZVKBrushMouseEventsRecognizerView::~ZVKBrushMouseEventsRecognizerView()
{
    // Cut first: it waits out a running tick and turns later ones into no-ops, even if the manager
    // still holds the listener.
    m_displayLinkListener->cut();
    m_displayLinkManager->removeListener(m_displayLinkListener);
}

std::shared_ptr<ZVKBrushDrawingInstrument> ZVKBrushMouseEventsRecognizerView::brush() const
{
    // Returns a shared copy, so the caller's brush stays alive if setBrush replaces it meanwhile.
    std::lock_guard lock(m_brushLock);
    return m_brush;
}

void ZVKBrushMouseEventsRecognizerView::setBrush(std::shared_ptr<ZVKBrushDrawingInstrument> brush)
{
    std::lock_guard lock(m_brushLock);
    m_brush = std::move(brush);
}

bool ZVKBrushMouseEventsRecognizerView::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange && parentWidget())
        setGeometry(parentWidget()->rect()); // covers its parent
    return handled;
}

void ZVKBrushMouseEventsRecognizerView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        handleEvent(ZVKBrushEventType::LeftMouseDown, event->position(), std::nullopt);
}

void ZVKBrushMouseEventsRecognizerView::mouseMoveEvent(QMouseEvent* event)
{
    // Move events carry no button of their own, so the held buttons are tested instead.
    if (event->buttons() & Qt::LeftButton)
        handleEvent(ZVKBrushEventType::LeftMouseDragged, event->position(), std::nullopt);
}

void ZVKBrushMouseEventsRecognizerView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        handleEvent(ZVKBrushEventType::LeftMouseUp, event->position(), std::nullopt);
}

void ZVKBrushMouseEventsRecognizerView::tabletEvent(QTabletEvent* event)
{
    ZVKBrushDrawingInstrumentSegment::Stylus stylus;
    stylus.force = float(event->pressure());
    stylus.maxForce = 1;
    stylus.azimuth = float(std::atan2(event->yTilt(), event->xTilt()));
    // Tilts are degrees from the vertical, elevation is radians from the surface: tilts of 30 and
    // 40 combine to 50, leaving 40 degrees, about 0.7.
    stylus.elevation = float((90.0 - std::hypot(event->xTilt(), event->yTilt())) * M_PI / 180.0);
    switch (event->type()) {
    case QEvent::TabletPress:
        handleEvent(ZVKBrushEventType::LeftMouseDown, event->position(), stylus);
        break;
    case QEvent::TabletMove:
        // Skips a pen hovering without contact.
        if (event->buttons() & Qt::LeftButton)
            handleEvent(ZVKBrushEventType::LeftMouseDragged, event->position(), stylus);
        break;
    case QEvent::TabletRelease:
        handleEvent(ZVKBrushEventType::LeftMouseUp, event->position(), stylus);
        break;
    default:
        return;
    }
    // Qt sends a mouse event for a tablet event nobody accepts, which would draw the same stroke
    // twice.
    event->accept();
}

void ZVKBrushMouseEventsRecognizerView::handleEvent(
    ZVKBrushEventType type, QPointF position, std::optional<ZVKBrushDrawingInstrumentSegment::Stylus> stylus)
{
    auto instrument = brush();
    auto* canvas = instrument ? instrument->canvas() : nullptr;
    if (!canvas)
        return;
    // Goes through global coordinates because this view and the canvas may have different origins.
    const QPointF location = canvas->mapFromGlobal(mapToGlobal(position));
    const auto bounds = canvas->canvasBounds();
    auto segment = ZVKBrushDrawingInstrumentSegment::segmentWithEvent(
        type, { location.x(), location.y() }, { bounds.width(), bounds.height() }, m_previousPosition, stylus);
    segment.phase = type == ZVKBrushEventType::LeftMouseDown ? ZVKBrushDrawingInstrumentSegment::kPhaseBegan
        : type == ZVKBrushEventType::LeftMouseDragged        ? ZVKBrushDrawingInstrumentSegment::kPhaseMoved
                                                             : ZVKBrushDrawingInstrumentSegment::kPhaseEnded;
    _processMouseSegment(segment);
}

float ZVKBrushMouseEventsRecognizerView::_lineLengthForStartPoint(platform::Point start, platform::Point end) const
{
    auto instrument = brush();
    auto* canvas = instrument ? instrument->canvas() : nullptr;
    const auto bounds = canvas ? canvas->canvasBounds() : platform::Rect {};
    // Scales the fractions back to canvas points, so the jitter limit is independent of canvas
    // size: 0.01 across a 1000-point canvas is 10.
    const double dx = (end.x - start.x) * bounds.width();
    const double dy = (end.y - start.y) * bounds.height();
    return std::sqrt(float(dx * dx + dy * dy));
}

void ZVKBrushMouseEventsRecognizerView::_processMouseSegment(const ZVKBrushDrawingInstrumentSegment& segment)
{
    auto instrument = brush();
    if (!instrument)
        return;
    auto client = instrument->delegate();
    switch (segment.phase) {
    case ZVKBrushDrawingInstrumentSegment::kPhaseBegan:
        // The starting point against which the first filtered move is measured.
        m_lastUsedPoint = segment.endPoint;
        instrument->drawSegments({ segment });
        if (client)
            client->instrumentDidStartDrawing(instrument.get());
        return;
    case ZVKBrushDrawingInstrumentSegment::kPhaseMoved:
        if (!m_filtering) {
            instrument->drawSegments({ segment });
            return;
        }
        // Both the step and the pending segment must be under 12 points. Steps of 4 along a line
        // stretch a pending 5 to 9, then to 13; the next step starts a new segment, which keeps
        // long strokes from being flattened into one line.
        if (!m_segments.empty() && _lineLengthForStartPoint(m_lastUsedPoint, segment.endPoint) < 12
            && _lineLengthForStartPoint(m_segments.back().startPoint, m_segments.back().endPoint) < 12)
            m_segments.back().endPoint = segment.endPoint; // jitter merges into the pending segment
        else
            m_segments.push_back(segment);
        m_lastUsedPoint = segment.endPoint;
        return;
    case ZVKBrushDrawingInstrumentSegment::kPhaseEnded:
        // The mouse-up segment (a click's dot) goes over in both modes.
        m_segments.push_back(segment);
        // Moves still pending go out together with the release and before the delegate hears of
        // the stop, so the stroke is complete by then.
        instrument->drawSegments(m_segments);
        // Without this the next hand-over would draw these segments a second time.
        m_segments.clear();
        if (client)
            client->instrumentDidStopDrawing(instrument.get());
        return;
    default:
        return;
    }
}

void ZVKBrushMouseEventsRecognizerView::displayLinkManagerFiredAtTime(ZVKDisplayLinkManager*, const ZVKTimeStamp* time)
{
    const std::int64_t now = time ? time->hostTime : 0;
    // At 60 ticks a second, 16.7 ms is too soon and 33.3 ms is enough, so every second tick hands
    // over. The time is only updated in the queued call, so a busy main thread may collect several
    // of them.
    if (now - m_lastDrawTime.load() < kHandOverIntervalNs)
        return;
    // Posted, not waited for: the display link never waits on the main thread, so stopping it
    // from the main thread cannot deadlock.
    QMetaObject::invokeMethod(
        this, [this, now] { handOverPendingSegments(now); }, Qt::QueuedConnection);
}

void ZVKBrushMouseEventsRecognizerView::handOverPendingSegments(std::int64_t hostTime)
{
    auto instrument = brush();
    std::lock_guard lock(m_drawingLock);
    ZVKBrushSegments pending;
    // Takes the list in one step and leaves an empty one without capacity, hence the new reserve.
    pending.swap(m_segments);
    m_segments.reserve(100);
    // The tick's own time, not the time this call ran, keeps a late call from delaying the next
    // hand-over.
    m_lastDrawTime = hostTime;
    // Runs with an empty list when nothing is pending, so drawSegments must accept one. With no
    // brush set, the pending segments are dropped.
    if (instrument)
        instrument->drawSegments(pending);
}
