#pragma once

#include "platform/core/Error.h"
#include "platform/core/PixelBuffer.h"

#include <QString>
#include <QVariantMap>

#include <optional>

#include <opencv2/core/mat.hpp>

namespace platform {

// Images are cv::Mat of 8-bit BGRA (CV_8UC4), rows top to bottom.

// Loads an image file as BGRA. CGImage.Failure unableToCreateImageSource (cannot read the file),
// emptyImageSource (no image in it) or unableToCreateImage (an image that does not decode), each
// naming the path.
Result<cv::Mat> loadImage(const QString& path);

// A new buffer of the size and format; on failure prints "Error: could not create pixel buffer
// <status>" and gives nothing.
PixelBufferRef makeCompatiblePixelBuffer(int width, int height, uint32_t pixelFormat = PixelFormat::bgra32);

// A 4-byte-per-pixel buffer over width x 4 x height bytes of its own, rows exactly width x 4 bytes
// apart, freed with the buffer. Prints "Error: out of memory" or "Error: could not create new
// pixel buffer" and gives nothing when that fails.
PixelBufferRef makePixelBufferOwningMemory(int width, int height, uint32_t pixelFormat = PixelFormat::bgra32);

// A deep copy of every plane with the source's attachments, `attributes` put over them.
PixelBufferRef duplicate(const PixelBuffer& source, const PixelBufferAttachments& attributes = {});

// The image stretched over a new buffer (default: the image's own size). BGRA or 32ARGB; gray
// for the one-component variant. Nothing on failure.
PixelBufferRef renderToPixelBuffer(
    const cv::Mat& image, int width = 0, int height = 0, uint32_t pixelFormat = PixelFormat::bgra32);
PixelBufferRef renderToGrayPixelBuffer(const cv::Mat& image, int width = 0, int height = 0);

// The general form: any packed format, the colour space to draw in (gray only into the
// one-component format) and what becomes of alpha: skipped bytes are written opaque,
// premultiplied colours are scaled by alpha, straight alpha is copied.
enum class ColorSpace { deviceRGB, deviceGray };
enum class AlphaInfo { none, noneSkipFirst, noneSkipLast, premultipliedFirst, premultipliedLast, first, last };
PixelBufferRef renderToPixelBuffer(
    const cv::Mat& image, int width, int height, uint32_t pixelFormat, ColorSpace colorSpace, AlphaInfo alphaInfo);
// Draws `image` at its own size into the top-left of a BGRA/32ARGB buffer (the buffer keeps
// its other pixels). CVBuffer.Failure unableToCreatePixelBuffer when it does not fit; nothing on success.
std::optional<Error> drawImage(const cv::Mat& image, PixelBuffer& buffer);

// A BGRA copy of a packed 4-byte or converted 4:2:0 buffer; empty on failure.
cv::Mat makeImage(const PixelBuffer& buffer);

// A view (no copy) of a packed buffer as a cv::Mat of its bytes.
cv::Mat matView(const PixelBuffer& buffer);

// Crops a region of a 4-byte-per-pixel buffer and scales it with Lanczos resampling into a new
// buffer (attachments copied) or a given one. The region must lie inside the source; one that
// does not, or a non-4-byte format, prints an "Error:" line and leaves the destination unfilled.
// The Result form reports that as CVBuffer.Failure instead, for callers that must not write a
// garbage crop.
PixelBufferRef cropAndScalePixelBuffer(
    const PixelBuffer& source, int cropX, int cropY, int cropWidth, int cropHeight, int scaleWidth, int scaleHeight);
void cropAndScalePixelBuffer(const PixelBuffer& source, PixelBuffer& destination, int cropX, int cropY, int cropWidth,
    int cropHeight, int scaleWidth, int scaleHeight);
Result<PixelBufferRef> cropAndScalePixelBufferChecked(
    const PixelBuffer& source, int cropX, int cropY, int cropWidth, int cropHeight, int scaleWidth, int scaleHeight);
PixelBufferRef scalePixelBuffer(const PixelBuffer& source, int width, int height);
void scalePixelBuffer(const PixelBuffer& source, PixelBuffer& destination, int width, int height);

} // namespace platform
