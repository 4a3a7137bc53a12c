#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKTextDrawingInstrument.h"

#include <QWidget>

#include <memory>
#include <mutex>

class QMouseEvent;

// A transparent widget over the canvas: each click (at release) places or moves the text.
class ZVK_EXPORT ZVKTextDrawingMouseEventsRecognizerView : public QWidget {
public:
    explicit ZVKTextDrawingMouseEventsRecognizerView(QWidget* parent = nullptr);

    std::shared_ptr<ZVKTextDrawingInstrument> textDrawingInstrument() const;
    void setTextDrawingInstrument(std::shared_ptr<ZVKTextDrawingInstrument> instrument);

protected:
    bool event(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    mutable std::mutex m_instrumentLock;
    std::shared_ptr<ZVKTextDrawingInstrument> m_textDrawingInstrument;
};
