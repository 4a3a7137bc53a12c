/*
 * Works out where a field's text goes: alignedRect narrows the frame by the side insets, takes the
 * title rectangle of what is left and places a box as high as cellSizeForBounds reports against
 * it.
 */
#include "RBTextFieldCell.h"

#include "Colors.h"

#include <QFontMetricsF>

#include <cmath>

namespace kalvo {

RBTextFieldCell::RBTextFieldCell()
    : m_textColor(Colors::white())
{
}

QRectF RBTextFieldCell::titleRectForBounds(const QRectF& bounds) const
{
    const qreal vertical = (m_isBordered || m_isBezeled) ? 2 : 0;
    return bounds.adjusted(2, vertical, -2, -vertical);
}

QSizeF RBTextFieldCell::cellSizeForBounds(const QRectF& bounds) const
{
    const QFontMetricsF metrics(m_font);
    const qreal vertical = (m_isBordered || m_isBezeled) ? 4 : 0;
    qreal textHeight = metrics.height();
    qreal textWidth = metrics.horizontalAdvance(m_text);
    if (!m_usesSingleLineMode && m_text.contains(QLatin1Char('\n'))) {
        // The 4 is the side padding; the floor of 1 keeps a narrow frame from giving a zero or
        // negative wrap width.
        const QRectF box
            = metrics.boundingRect(QRectF(0, 0, std::max<qreal>(1, bounds.width() - 4), 1e6), Qt::TextWordWrap, m_text);
        textHeight = box.height();
        textWidth = box.width();
    }
    return { textWidth + 4, textHeight + vertical };
}

QRectF RBTextFieldCell::alignedRect(const QRectF& bounds) const
{
    const QRectF inset(bounds.x() + m_textInset.left, bounds.y(),
        bounds.width() - (m_textInset.left + m_textInset.right), bounds.height());
    const qreal h = cellSizeForBounds(inset).height();
    const QRectF title = titleRectForBounds(inset);
    qreal y = title.y();
    switch (m_textVerticalAlignment) {
    case RBTextVerticalAlignment::bottom:
        y = title.y() + (title.height() - h);
        break;
    case RBTextVerticalAlignment::center:
        // In a bordered frame 30 high, the title starts at 2 and is 26 high; text of 16 gives h =
        // 20, so y = 2 + 3 = 5. Rounding keeps the shift whole.
        y = title.y() + std::round((title.height() - h) * 0.5);
        break;
    case RBTextVerticalAlignment::defaultAlignment:
    case RBTextVerticalAlignment::top:
        break;
    }
    return { title.x(), y, title.width(), h };
}

QRectF RBTextFieldCell::selectionRect(const QRectF& bounds) const
{
    return m_usesSingleLineMode ? alignedRect(bounds) : bounds;
}

} // namespace kalvo
