/*
 * Paints one image centred in the widget, sized by the content mode, and repaints when either
 * changes.
 */
#include "OrbiskCorvex/core/views/ZVKImageViewOSX.h"

#include <QPainter>

ZVKImageViewOSX::ZVKImageViewOSX(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void ZVKImageViewOSX::setImage(const QImage& image)
{
    // A flat premultiplied bitmap, drawn as is.
    m_image = image.isNull() ? QImage() : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    update();
}

void ZVKImageViewOSX::setContentMode(ZVKContentMode mode)
{
    m_contentMode = mode;
    update();
}

void ZVKImageViewOSX::paintEvent(QPaintEvent*)
{
    // Nothing is painted for a null image or an empty area, so what lies behind shows.
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF area = size();
    QSizeF drawn = area;
    if (m_contentMode == ZVKContentModeAspectFill)
        drawn = QSizeF(m_image.size()).scaled(area, Qt::KeepAspectRatioByExpanding);
    else if (m_contentMode == ZVKContentModeAspectFit)
        drawn = QSizeF(m_image.size()).scaled(area, Qt::KeepAspectRatio);
    else if (m_contentMode != ZVKContentModeScaleToFill)
        drawn = m_image.size(); // no gravity: the image at its own size
    // A 200 x 100 image in a 100 x 100 widget fills as 200 x 100 at x = -50, losing 50 on each
    // side, and fits as 100 x 50 at y = 25.
    const QRectF target(
        (area.width() - drawn.width()) / 2, (area.height() - drawn.height()) / 2, drawn.width(), drawn.height());
    painter.drawImage(target, m_image);
}
