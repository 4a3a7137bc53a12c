/*
 * Copies a QImage into a newly created pixel buffer, converting it first to the memory layout that
 * the requested format needs. Other formats give nothing.
 */
#include "KalvoCompanion/avatar/DepthRendering.h"

#include "platform/core/PixelFormat.h"

#include <cstring>

namespace kalvo {

platform::PixelBufferRef makePixelBuffer(const QImage& image, uint32_t pixelFormat)
{
    if (image.isNull())
        return nullptr;
    QImage source;
    if (pixelFormat == platform::PixelFormat::bgra32)
        source = image.convertToFormat(QImage::Format_ARGB32); // B, G, R, A in memory
    else if (pixelFormat == platform::PixelFormat::oneComponent8)
        source = image.convertToFormat(QImage::Format_Grayscale8);
    else
        return nullptr;
    auto buffer = platform::PixelBuffer::create(source.width(), source.height(), pixelFormat);
    if (!buffer)
        return nullptr;
    // Rows are copied one at a time because the two strides can differ: QImage pads scan lines to
    // 4 bytes, so a gray row 5 pixels wide takes 8 bytes there, of which only 5 are copied.
    const size_t rowBytes = size_t(source.width()) * (pixelFormat == platform::PixelFormat::bgra32 ? 4 : 1);
    for (int y = 0; y < source.height(); ++y)
        std::memcpy(buffer->data() + size_t(y) * size_t(buffer->bytesPerRow()), source.constScanLine(y), rowBytes);
    return buffer;
}

} // namespace kalvo
