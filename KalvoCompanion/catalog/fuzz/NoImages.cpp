// The fuzz targets decode cache records only; the lip-sync crop reader that loads images is never
// reached, so image loading is left out of them (it would pull in the whole media library).
#include "platform/media/PixelBufferUtilities.h"

namespace platform {

Result<cv::Mat> loadImage(const QString& path)
{
    return Error { QStringLiteral("fuzz"), 1, QStringLiteral("no images in fuzz targets: ") + path };
}

} // namespace platform
