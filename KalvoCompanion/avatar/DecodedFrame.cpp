/*
 * Loads a picture at a size suited to the view and converts face rectangles to the pixels of the
 * decoded copy. The original size travels with the image, because the rectangles refer to it.
 */
#include "KalvoCompanion/avatar/DecodedFrame.h"

#include "platform/media/ImageFileReader.h"

namespace kalvo {

DecodedFrame readFrameImage(const QString& url, QSize bound)
{
    const QSize size = platform::ImageFileReader::size(url);
    // Decode no larger than needed to cover the view (JPEG decodes at 1/8 ... 7/8 cheaply).
    platform::ImageFileReader::Options options;
    // Shrinks only when both sides exceed twice the bound. A 1920x1080 file with a 400x400 bound
    // is read at 711x400, which still covers the bound.
    if (bound.isValid() && !bound.isEmpty() && size.width() > 2 * bound.width() && size.height() > 2 * bound.height())
        options.scaledSize = size.scaled(bound, Qt::KeepAspectRatioByExpanding);
    QImage image = platform::ImageFileReader::read(url, options);
    if (image.isNull())
        return {};
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32
        && image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Taken before the image is moved out below; the decoded size stands in when the file's size
    // is unknown.
    const QSize source = size.isValid() ? size : image.size();
    return { std::move(image), source };
}

QRectF rectInDecoded(const QRectF& rect, const DecodedFrame& frame)
{
    // An empty source size would divide by zero below.
    if (frame.sourceSize == frame.image.size() || frame.sourceSize.isEmpty())
        return rect;
    // A 1920x1080 picture decoded at 960x540 scales by 0.5, so x 200 becomes 100.
    const double sx = double(frame.image.width()) / frame.sourceSize.width();
    const double sy = double(frame.image.height()) / frame.sourceSize.height();
    return QRectF(rect.x() * sx, rect.y() * sy, rect.width() * sx, rect.height() * sy);
}

} // namespace kalvo
