/*
 * Resizes a frame to exactly the asked width and height, stretching it if the proportions differ.
 */
#include "_ZVKFittedFrame.h"

#include <QImage>

#include <cstring>

platform::PixelBufferRef _ZVKFittedFrame(const platform::PixelBufferRef& frame, int width, int height)
{
    if (!frame || (frame->width() == width && frame->height() == height))
        return frame;
    // This QImage only wraps the frame's pixels, so the frame has to stay alive until the scaling
    // is done.
    const QImage source(frame->baseAddress(), frame->width(), frame->height(), frame->bytesPerRow(),
        QImage::Format_ARGB32_Premultiplied);
    const QImage scaled = source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    auto out = platform::PixelBuffer::create(width, height);
    if (!out)
        return nullptr;
    // Copied row by row because the two buffers may pad their rows differently.
    for (int y = 0; y < height; ++y)
        std::memcpy(out->baseAddress() + std::size_t(y) * std::size_t(out->bytesPerRow()), scaled.constScanLine(y),
            std::size_t(width) * 4);
    return out;
}
