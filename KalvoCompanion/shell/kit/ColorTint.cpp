/*
 * Recolours a widget by rendering it to a pixmap, replacing the colour of its pixels and drawing
 * the result in its place.
 */
#include "ColorTint.h"

#include <QPainter>
#include <QWidget>

namespace kalvo {

ColorClampEffect::ColorClampEffect(const QColor& tint, QObject* parent)
    : QGraphicsEffect(parent)
    , m_tint(tint)
{
}

void ColorClampEffect::draw(QPainter* painter)
{
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (source.isNull())
        return;
    QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter tint(&image);
        // SourceIn multiplies the fill by the alpha already in the image; with an opaque fill, a
        // pixel of alpha 0.5 stays at 0.5.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QColor opaque = m_tint;
        opaque.setAlphaF(1);
        tint.fillRect(image.rect(), opaque);
    }
    const QTransform saved = painter->worldTransform();
    // The offset is in device coordinates, so the painter's transform must not be applied a second
    // time.
    painter->setWorldTransform(QTransform());
    painter->drawImage(offset, image);
    painter->setWorldTransform(saved);
}

void applyColorTint(QWidget* view, const std::optional<QColor>& color)
{
    if (!view)
        return;
    // The widget owns its effect and deletes the previous one here.
    if (color)
        view->setGraphicsEffect(new ColorClampEffect(*color, view));
    else if (qobject_cast<ColorClampEffect*>(view->graphicsEffect()))
        view->setGraphicsEffect(nullptr);
}

} // namespace kalvo
