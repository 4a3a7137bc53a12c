/*
 * Builds a shadow in two off-screen passes: a tinted silhouette of the source, then a blurred
 * rendering of it. A 100x50 source with margin 10 gives 120x70.
 */
#include "DropShadow.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPixmap>

namespace kalvo {

QImage DropShadow::render(const QImage& source, const QColor& color, qreal blurRadius, int margin)
{
    const QSize size = source.size() + QSize(2 * margin, 2 * margin);
    QImage shadow(size, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    if (source.isNull())
        return shadow;
    // The source's coverage in the shadow's colour ...
    QImage silhouette(size, QImage::Format_ARGB32_Premultiplied);
    silhouette.fill(Qt::transparent);
    {
        // Scoped so that painting has ended before the silhouette is read.
        QPainter painter(&silhouette);
        painter.drawImage(QPoint(margin, margin), source.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        // SourceIn keeps the drawn alpha as a mask: coverage 0.5 under a colour of alpha 0.4
        // leaves 0.2.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(silhouette.rect(), color);
    }
    // ... blurred off screen, where the effect has nothing to nest in.
    QGraphicsScene scene;
    auto* item = scene.addPixmap(QPixmap::fromImage(silhouette));
    auto* blur = new QGraphicsBlurEffect;
    blur->setBlurRadius(blurRadius);
    blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    // The item takes ownership of the effect, and the scene deletes the item.
    item->setGraphicsEffect(blur);
    {
        QPainter painter(&shadow);
        scene.render(&painter, QRectF(shadow.rect()), QRectF(shadow.rect()));
    }
    shadow.setDevicePixelRatio(source.devicePixelRatio());
    return shadow;
}

} // namespace kalvo
