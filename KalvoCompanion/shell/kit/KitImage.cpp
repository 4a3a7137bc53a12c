/*
 * Produces a recoloured copy of an image, leaving the original untouched.
 */
#include "KitImage.h"

#include "platform/core/Logger.h"

#include <QPainter>

namespace kalvo {

KitImage KitImage::tinted(const QColor& color) const
{
    if (!isTemplate) {
        static const platform::Logger logger("NSImage");
        logger.logInfo(QStringLiteral("WARNING: Attempting to apply tint color to a non-template image '%1'")
                           .arg(name ? QStringLiteral("Optional(\"%1\")").arg(*name) : QStringLiteral("nil")));
    }
    KitImage copy = *this;
    if (!copy.image.isNull()) {
        // Premultiplied ARGB gives the painter an alpha channel to work with, whatever the source
        // format.
        copy.image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&copy.image);
        // Source-atop keeps the destination's alpha, so fully transparent pixels stay transparent
        // and only the shape takes the colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillRect(QRect(QPoint(0, 0), image.size()), color);
    }
    copy.isTemplate = false;
    return copy;
}

} // namespace kalvo
