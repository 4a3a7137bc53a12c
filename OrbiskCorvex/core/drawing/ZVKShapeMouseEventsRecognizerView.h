#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKShapeDrawingInstrument.h"

#include <QWidget>

#include <memory>
#include <mutex>

class QMouseEvent;

// A transparent widget over the canvas that turns a drag into a shape: provisional shapes while
// the button is down, the final one at release.
class ZVK_EXPORT ZVKShapeMouseEventsRecognizerView : public QWidget {
public:
    explicit ZVKShapeMouseEventsRecognizerView(QWidget* parent = nullptr);

    std::shared_ptr<ZVKShapeDrawingInstrument> shapeInstrument() const;
    void setShapeInstrument(std::shared_ptr<ZVKShapeDrawingInstrument> instrument);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void handle(QPointF position);

    mutable std::mutex m_instrumentLock;
    std::shared_ptr<ZVKShapeDrawingInstrument> m_shapeInstrument;
    bool m_startPointIsSet = false;
    platform::Point m_startPoint;
    platform::Point m_endPoint;
};
