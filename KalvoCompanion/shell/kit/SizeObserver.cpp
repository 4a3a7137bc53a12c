/*
 * Filters a widget's events and passes its size to a callback. m_reported is both the last size
 * told and the mark that a first report was made, so resizes before the first show go unreported.
 */
#include "SizeObserver.h"

#include <QEvent>
#include <QWidget>

namespace kalvo {

SizeObserver::SizeObserver(QWidget* view, std::function<void(QSize)> onChange)
    : QObject(view)
    , m_view(view)
    , m_onChange(std::move(onChange))
{
    view->installEventFilter(this);
    if (view->isVisible()) {
        m_reported = view->size();
        m_onChange(view->size());
    }
}

bool SizeObserver::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_view)
        return false;
    if (event->type() == QEvent::Show && !m_reported) {
        m_reported = m_view->size();
        m_onChange(m_view->size());
    } else if (event->type() == QEvent::Resize && m_reported && m_view->size() != *m_reported) {
        // Stored before the callback runs, so a resize made inside it is compared with the new
        // size.
        m_reported = m_view->size();
        m_onChange(m_view->size());
    }
    return false;
}

} // namespace kalvo
