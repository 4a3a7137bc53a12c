#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKBrushDrawingInstrument.h"
#include "OrbiskCorvex/core/timing/ZVKDisplayLinkManager.h"

#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

class QMouseEvent;
class QTabletEvent;

// A transparent widget over the canvas that turns pointer strokes into brush segments. Without
// filtering each segment goes to the brush at once; with filtering, short jittery moves merge
// and the pending segments go over in batches at most 35 times a second (display-link ticks).
// A click leaves a 2-point dot in both modes.
class ZVK_EXPORT ZVKBrushMouseEventsRecognizerView : public QWidget {
public:
    // Ticks come from `displayLinkManager` (the shared one when null).
    explicit ZVKBrushMouseEventsRecognizerView(
        QWidget* parent = nullptr, std::shared_ptr<ZVKDisplayLinkManager> displayLinkManager = nullptr);
    ~ZVKBrushMouseEventsRecognizerView() override;

    std::shared_ptr<ZVKBrushDrawingInstrument> brush() const;
    void setBrush(std::shared_ptr<ZVKBrushDrawingInstrument> brush);
    bool filtering() const { return m_filtering; }
    void setFiltering(bool filtering) { m_filtering = filtering; }
    // Segments waiting for the next hand-over (main thread).
    const ZVKBrushSegments& pendingSegments() const { return m_segments; }

    void displayLinkManagerFiredAtTime(ZVKDisplayLinkManager* manager, const ZVKTimeStamp* time);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void tabletEvent(QTabletEvent* event) override;

private:
    class DisplayLinkListener;
    void handleEvent(
        ZVKBrushEventType type, QPointF position, std::optional<ZVKBrushDrawingInstrumentSegment::Stylus> stylus);
    void _processMouseSegment(const ZVKBrushDrawingInstrumentSegment& segment);
    float _lineLengthForStartPoint(platform::Point start, platform::Point end) const;
    void handOverPendingSegments(std::int64_t hostTime);

    mutable std::mutex m_brushLock;
    std::shared_ptr<ZVKBrushDrawingInstrument> m_brush;
    bool m_filtering = false;
    ZVKBrushSegments m_segments;
    std::mutex m_drawingLock;
    // Host time (monotonic ns) of the last hand-over; 0 before the first.
    std::atomic<std::int64_t> m_lastDrawTime { 0 };
    platform::Point m_lastUsedPoint;
    // Where the previous event of the stroke was, in canvas points.
    platform::Point m_previousPosition;
    std::shared_ptr<ZVKDisplayLinkManager> m_displayLinkManager;
    std::shared_ptr<DisplayLinkListener> m_displayLinkListener;
};
