/*
 * Draws a symbol whose palette follows the button's state. Pointer and enabled-state events pick a
 * list from colors(), applySymbolColors() stores it in the image and requests a repaint, and
 * paintEvent() renders the symbol again only if its cache key has changed. Derived classes supply
 * the colour lists and the selection setter.
 */
#include "HoverableButton.h"

#include <QEnterEvent>
#include <QPainter>

#include <cmath>

namespace kalvo {

HoverableButton::HoverableButton(const QSize& buttonSize, qreal symbolSize, QWidget* parent)
    : QAbstractButton(parent)
    , m_buttonSize(buttonSize)
    , m_symbolSize(symbolSize)
{
    setGeometry(QRect(QPoint(0, 0), buttonSize));
    setAttribute(Qt::WA_Hover);
}

void HoverableButton::applySymbolColors(const std::optional<QList<QColor>>& colors)
{
    if (!m_image)
        return;
    m_image->palette = colors.value_or(this->colors(ColorList::normal));
    update();
}

void HoverableButton::setImage(const std::optional<SymbolButtonImage>& image)
{
    m_image = image;
    update();
}

void HoverableButton::applyStateColors()
{
    // Disabled is tested first, so it wins over selected.
    if (!isEnabled())
        applySymbolColors(colors(ColorList::disabled));
    else if (isSelected())
        applySymbolColors(colors(ColorList::selected));
    else
        applySymbolColors(colors(ColorList::normal));
}

void HoverableButton::enterEvent(QEnterEvent* event)
{
    // Hovering must not replace the disabled colours, so the event is ignored altogether.
    if (!isEnabled())
        return;
    QAbstractButton::enterEvent(event);
    applySymbolColors(colors(isSelected() ? ColorList::selected : ColorList::hovered));
}

void HoverableButton::leaveEvent(QEvent* event)
{
    if (!isEnabled())
        return;
    QAbstractButton::leaveEvent(event);
    applySymbolColors(colors(isSelected() ? ColorList::selected : ColorList::normal));
}

void HoverableButton::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    // Re-enabling picks the selected or normal list even under the pointer; the hovered list
    // returns with the next enter event.
    if (event->type() == QEvent::EnabledChange)
        applyStateColors();
}

void HoverableButton::paintEvent(QPaintEvent*)
{
    if (!m_image)
        return;
    const int side = std::min(width(), height());
    if (side <= 0)
        return;
    const qreal ratio = devicePixelRatioF();
    // Rounded up so that the rendering has enough device pixels: side 25 at ratio 1.5 needs 37.5,
    // so 38.
    const int pixels = int(std::ceil(side * ratio));
    QString key = m_image->symbol.resolvedName() + QLatin1Char('@') + QString::number(pixels);
    // Alpha is part of the key, so palettes that differ only in opacity are rendered separately.
    for (const QColor& color : m_image->palette)
        key += QLatin1Char(' ') + color.name(QColor::HexArgb);
    if (key != m_renderedKey) {
        m_rendered = m_image->symbol.render(pixels, m_image->palette);
        m_rendered.setDevicePixelRatio(ratio);
        m_renderedKey = key;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The square is centred: a 30x24 button draws a side of 24 starting at x 3.
    painter.drawImage(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), m_rendered);
}

} // namespace kalvo
