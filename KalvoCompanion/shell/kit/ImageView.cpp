/*
 * Paints an optional image centred at its own logical size; both setters schedule a repaint, and a
 * missing or null image paints nothing.
 */
#include "ImageView.h"

#include <QPainter>

namespace kalvo {

ImageView::ImageView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ImageView::setImage(const std::optional<KitImage>& image)
{
    m_image = image;
    update();
}

void ImageView::setAlphaValue(qreal alpha)
{
    m_alphaValue = alpha;
    update();
}

void ImageView::paintEvent(QPaintEvent*)
{
    if (!m_image || m_image->isNull())
        return;
    QPainter painter(this);
    painter.setOpacity(m_alphaValue);
    const QImage& image = m_image->image;
    // Pixels become logical units here: 48 pixels at ratio 2 span 24, so a 40-wide view starts
    // drawing at x = 8.
    const QSizeF size = QSizeF(image.size()) / image.devicePixelRatio();
    const QPointF origin((width() - size.width()) / 2, (height() - size.height()) / 2);
    painter.drawImage(QRectF(origin, size), image);
}

} // namespace kalvo
