#include "KalvoCompanion/avatar/DecodedFrame.h"

#include <QImageReader>

namespace kalvo {

DecodedFrame readFrameImage(const QString& url, QSize bound)
{
    QImageReader reader(url);
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    // Decode no larger than needed to cover the view (JPEG decodes at 1/2, 1/4, 1/8 cheaply).
    if (bound.isValid() && !bound.isEmpty() && size.width() > 2 * bound.width() && size.height() > 2 * bound.height())
        reader.setScaledSize(size.scaled(bound, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32
        && image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const QSize source = size.isValid() ? size : image.size();
    return { std::move(image), source };
}

QRectF rectInDecoded(const QRectF& rect, const DecodedFrame& frame)
{
    if (frame.sourceSize == frame.image.size() || frame.sourceSize.isEmpty())
        return rect;
    const double sx = double(frame.image.width()) / frame.sourceSize.width();
    const double sy = double(frame.image.height()) / frame.sourceSize.height();
    return QRectF(rect.x() * sx, rect.y() * sy, rect.width() * sx, rect.height() * sy);
}

} // namespace kalvo
