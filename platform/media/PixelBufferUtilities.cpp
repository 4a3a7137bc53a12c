/*
 * Moves pixels between image files, cv::Mat images in BGRA and pixel buffers, and copies, crops
 * and scales the buffers. Most drawing goes through matView, which lays a Mat over a buffer's
 * memory so that OpenCV reads and writes it directly; this works only while the destination
 * already has the right size and type. The crop and scale variants all end in the one function
 * that fills a given destination, and differ in who makes that destination and how failure is
 * reported.
 */
#include "PixelBufferUtilities.h"

#include "ImageCodecs.h"
#include "PixelBufferConversion.h"
#include "PixelBufferErrors.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace platform {

namespace {

bool isFourByte(uint32_t format)
{
    return bytesPerPixel(format) == 4;
}

void copyAttachments(const PixelBuffer& source, PixelBuffer& destination)
{
    destination.attachments() = source.attachments();
}

// Converts any decoded image to BGRA.
cv::Mat toBgra(const cv::Mat& decoded)
{
    cv::Mat eight = decoded;
    // Dividing by 257 maps the full 16-bit range onto 8 bits: 65535 becomes 255 and 257 becomes 1.
    if (decoded.depth() == CV_16U)
        decoded.convertTo(eight, CV_8U, 1.0 / 257.0);
    cv::Mat bgra;
    switch (eight.channels()) {
    case 1:
        cv::cvtColor(eight, bgra, cv::COLOR_GRAY2BGRA);
        break;
    case 3:
        cv::cvtColor(eight, bgra, cv::COLOR_BGR2BGRA);
        break;
    case 4:
        // No copy is made here: the result shares its pixels with the 8-bit image.
        bgra = eight;
        break;
    default:
        // Other channel counts, such as 2, give an empty Mat, which loadImage reports as
        // unableToCreateImage.
        return {};
    }
    return bgra;
}

// Reorders between BGRA and A,R,G,B byte order (the same swap both ways).
void swapArgbBgra(cv::Mat& mat)
{
    // Pairs of source and destination channel: 0 to 3, 1 to 2, 2 to 1, 3 to 0. The bytes 1, 2, 3,
    // 4 become 4, 3, 2, 1, and a second pass restores them.
    const int order[] = { 0, 3, 1, 2, 2, 1, 3, 0 };
    cv::Mat out(mat.size(), mat.type());
    cv::mixChannels(&mat, 1, &out, 1, order, 4);
    // Rebinds the caller's Mat to new pixels and leaves the old ones unchanged. Passing a buffer
    // view would therefore not alter the buffer; callers copy the result into it afterwards.
    mat = out;
}

} // namespace

Result<cv::Mat> loadImage(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return makeError(CGImageFailure::unableToCreateImageSource, path);
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        return makeError(CGImageFailure::emptyImageSource, path);
    // A one-row Mat over the file's bytes without a copy, so `bytes` has to stay alive until
    // decoding is done.
    const cv::Mat raw(1, int(bytes.size()), CV_8U, const_cast<char*>(bytes.constData()));
    // With no reader for the file it counts as holding no image; a file that has a reader but does
    // not decode ends as unableToCreateImage below.
    if (!ImageCodecs::haveReader(path.toStdString()))
        return makeError(CGImageFailure::emptyImageSource, path);
    // Unchanged keeps alpha and 16-bit depth, which toBgra then handles itself.
    const cv::Mat decoded = ImageCodecs::decode(raw, cv::IMREAD_UNCHANGED);
    if (decoded.empty())
        return makeError(CGImageFailure::unableToCreateImage, path);
    cv::Mat bgra = toBgra(decoded);
    if (bgra.empty())
        return makeError(CGImageFailure::unableToCreateImage, path);
    return bgra;
}

PixelBufferRef makeCompatiblePixelBuffer(int width, int height, uint32_t pixelFormat)
{
    auto buffer = PixelBuffer::create(width, height, pixelFormat);
    if (!buffer) {
        // A null buffer carries no reason, so the status is inferred: if the format is supported,
        // the size is taken to be the cause.
        const int status = isSupportedPixelFormat(pixelFormat) ? CVReturn::invalidSize : CVReturn::invalidPixelFormat;
        std::printf("Error: could not create pixel buffer %d\n", status);
        std::fflush(stdout);
    }
    return buffer;
}

PixelBufferRef duplicate(const PixelBuffer& source, const PixelBufferAttachments& attributes)
{
    auto copy = PixelBuffer::create(source.width(), source.height(), source.pixelFormat());
    if (!copy)
        return nullptr;
    // The source's attachments go in first, so that an entry of `attributes` with the same key
    // replaces the copied one.
    copy->attachments() = source.attachments();
    for (const auto& [key, value] : attributes)
        copy->attachments().insert_or_assign(key, value);
    for (int p = 0; p < source.planeCount(); ++p) {
        const auto& from = source.plane(p);
        const auto& to = copy->plane(p);
        // The two buffers may pad their rows differently. Copying the smaller stride stays inside
        // both rows: with strides of 448 and 400, 400 bytes are copied, and each side advances by
        // its own stride.
        const size_t rowBytes = size_t(std::min(from.bytesPerRow, to.bytesPerRow));
        for (int row = 0; row < from.height; ++row)
            std::memcpy(to.data + size_t(row) * to.bytesPerRow, from.data + size_t(row) * from.bytesPerRow, rowBytes);
    }
    return copy;
}

// The view is writable although the buffer is passed as const, and it does not keep the buffer
// alive, so it must not outlast it. A format with no single bytes-per-pixel value (0) gives an
// empty Mat.
cv::Mat matView(const PixelBuffer& buffer)
{
    const int bpp = bytesPerPixel(buffer.pixelFormat());
    if (bpp == 0)
        return {};
    return cv::Mat(
        buffer.height(), buffer.width(), bpp == 4 ? CV_8UC4 : CV_8UC1, buffer.data(), size_t(buffer.bytesPerRow()));
}

PixelBufferRef makePixelBufferOwningMemory(int width, int height, uint32_t pixelFormat)
{
    if (!isFourByte(pixelFormat) || width <= 0 || height <= 0) {
        std::printf("Error: could not create new pixel buffer\n");
        return nullptr;
    }
    // Widened before multiplying: 30000 x 4 x 20000 is 2.4 billion, more than a 32-bit int holds.
    const size_t bytes = size_t(width) * 4 * size_t(height);
    auto* memory = static_cast<uint8_t*>(std::malloc(bytes));
    if (!memory) {
        std::printf("Error: out of memory\n");
        return nullptr;
    }
    // From here the callback owns the block and frees it with the buffer; the explicit free below
    // is for the case where no buffer was made.
    auto buffer = PixelBuffer::wrap(width, height, pixelFormat, memory, width * 4, [memory] { std::free(memory); });
    if (!buffer) {
        std::free(memory);
        std::printf("Error: could not create new pixel buffer\n");
        return nullptr;
    }
    return buffer;
}

PixelBufferRef renderToPixelBuffer(const cv::Mat& image, int width, int height, uint32_t pixelFormat)
{
    if (image.empty() || image.type() != CV_8UC4 || !isFourByte(pixelFormat))
        return nullptr;
    // Each side falls back on its own, so the aspect ratio is not kept: a 640 x 480 image asked
    // for width 320 and height 0 becomes 320 x 480.
    width = width > 0 ? width : image.cols;
    height = height > 0 ? height : image.rows;
    auto buffer = PixelBuffer::create(width, height, pixelFormat);
    if (!buffer)
        return nullptr;
    cv::Mat scaled;
    if (width == image.cols && height == image.rows)
        scaled = image;
    else
        cv::resize(image, scaled, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    if (pixelFormat == PixelFormat::argb32) {
        scaled = scaled.clone();
        swapArgbBgra(scaled);
    }
    // The view already has the image's size and type, so copyTo writes into the buffer's memory
    // instead of allocating a new Mat.
    scaled.copyTo(matView(*buffer));
    return buffer;
}

PixelBufferRef renderToGrayPixelBuffer(const cv::Mat& image, int width, int height)
{
    if (image.empty() || image.type() != CV_8UC4)
        return nullptr;
    width = width > 0 ? width : image.cols;
    height = height > 0 ? height : image.rows;
    auto buffer = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
    if (!buffer)
        return nullptr;
    cv::Mat gray;
    // Converted before scaling, so that the resize works on one channel instead of four.
    cv::cvtColor(image, gray, cv::COLOR_BGRA2GRAY);
    cv::Mat view = matView(*buffer);
    // `view` already matches the requested size and the gray type, which makes resize fill the
    // buffer in place.
    cv::resize(gray, view, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    return buffer;
}

PixelBufferRef renderToPixelBuffer(
    const cv::Mat& image, int width, int height, uint32_t pixelFormat, ColorSpace colorSpace, AlphaInfo alphaInfo)
{
    if (colorSpace == ColorSpace::deviceGray) {
        if (pixelFormat != PixelFormat::oneComponent8 || (alphaInfo != AlphaInfo::none))
            return nullptr;
        return renderToGrayPixelBuffer(image, width, height);
    }
    // Colour drawing needs a statement about the alpha byte, so `none` is refused here, whereas
    // the gray path above accepts nothing else.
    if (!isFourByte(pixelFormat) || alphaInfo == AlphaInfo::none)
        return nullptr;
    auto buffer = renderToPixelBuffer(image, width, height, pixelFormat);
    if (!buffer)
        return nullptr;
    // The buffer holds B, G, R, A (BGRA) or A, R, G, B (32ARGB); the alpha info names where the
    // drawing puts its alpha, which in these two formats is the format's own alpha byte.
    const int alpha = pixelFormat == PixelFormat::argb32 ? 0 : 3;
    for (int y = 0; y < buffer->height(); ++y) {
        uint8_t* row = buffer->data() + size_t(y) * size_t(buffer->bytesPerRow());
        for (int x = 0; x < buffer->width(); ++x) {
            uint8_t* pixel = row + x * 4;
            switch (alphaInfo) {
            case AlphaInfo::noneSkipFirst:
            case AlphaInfo::noneSkipLast:
                pixel[alpha] = 255;
                break;
            case AlphaInfo::premultipliedFirst:
            case AlphaInfo::premultipliedLast:
                for (int c = 0; c < 4; ++c) {
                    // Adding 127 rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) /
                    // 255 = 100, and alpha 255 leaves 200 unchanged. The alpha byte is skipped
                    // because scaling it would change the factor for the colours after it.
                    if (c != alpha)
                        pixel[c] = uint8_t((pixel[c] * pixel[alpha] + 127) / 255);
                }
                break;
            // Straight alpha (`first`, `last`) keeps the bytes as drawn.
            default:
                break;
            }
        }
    }
    return buffer;
}

std::optional<Error> drawImage(const cv::Mat& image, PixelBuffer& buffer)
{
    if (image.type() != CV_8UC4 || !isFourByte(buffer.pixelFormat()) || image.cols > buffer.width()
        || image.rows > buffer.height())
        return makeError(CVBufferFailure::unableToCreatePixelBuffer, CVReturn::invalidSize);
    // A sub-view of the top-left corner with the image's exact size; copying into it leaves the
    // buffer's pixels outside that rectangle alone.
    cv::Mat target = matView(buffer)(cv::Rect(0, 0, image.cols, image.rows));
    if (buffer.pixelFormat() == PixelFormat::argb32) {
        // The swap works on a clone and the caller's image keeps its byte order.
        cv::Mat swapped = image.clone();
        swapArgbBgra(swapped);
        swapped.copyTo(target);
    } else {
        image.copyTo(target);
    }
    return std::nullopt;
}

// Every non-empty result owns its pixels, so it stays valid after the buffer is gone.
cv::Mat makeImage(const PixelBuffer& buffer)
{
    if (buffer.pixelFormat() == PixelFormat::bgra32)
        return matView(buffer).clone();
    if (buffer.pixelFormat() == PixelFormat::argb32) {
        cv::Mat copy = matView(buffer).clone();
        swapArgbBgra(copy);
        return copy;
    }
    if (buffer.pixelFormat() == PixelFormat::oneComponent8) {
        cv::Mat bgra;
        cv::cvtColor(matView(buffer), bgra, cv::COLOR_GRAY2BGRA);
        return bgra;
    }
    auto converted = convertToBGRA(buffer);
    if (!converted)
        return {};
    // The converted buffer is released on return, so a bare view of it would dangle; hence the
    // clone.
    return matView(*converted.value()).clone();
}

void cropAndScalePixelBuffer(const PixelBuffer& source, PixelBuffer& destination, int cropX, int cropY, int cropWidth,
    int cropHeight, int scaleWidth, int scaleHeight)
{
    if (!isFourByte(source.pixelFormat()) || !isFourByte(destination.pixelFormat())) {
        std::printf("Error: could not get pixel buffer base address\n");
        std::fflush(stdout);
        return;
    }
    if (cropX < 0 || cropY < 0 || cropWidth <= 0 || cropHeight <= 0 || cropX + cropWidth > source.width()
        || cropY + cropHeight > source.height() || scaleWidth <= 0 || scaleHeight <= 0
        || scaleWidth > destination.width() || scaleHeight > destination.height()) {
        // The crop must lie inside the source: reading past it would read foreign memory.
        std::printf("Error: %d\n", -21773); // the scaler's "invalid offset" code
        std::fflush(stdout);
        return;
    }
    // Only a header over the source's rows; no pixels are copied yet.
    const cv::Mat region = matView(source)(cv::Rect(cropX, cropY, cropWidth, cropHeight));
    cv::Mat target = matView(destination)(cv::Rect(0, 0, scaleWidth, scaleHeight));
    // Equal sizes copy the bytes exactly. Otherwise resize writes into the sub-view, whose size is
    // passed as the target size so that it is not reallocated.
    if (cropWidth == scaleWidth && cropHeight == scaleHeight)
        region.copyTo(target);
    else
        cv::resize(region, target, target.size(), 0, 0, cv::INTER_LANCZOS4);
}

PixelBufferRef cropAndScalePixelBuffer(
    const PixelBuffer& source, int cropX, int cropY, int cropWidth, int cropHeight, int scaleWidth, int scaleHeight)
{
    auto destination = makeCompatiblePixelBuffer(scaleWidth, scaleHeight, source.pixelFormat());
    if (!destination)
        return nullptr;
    copyAttachments(source, *destination);
    // The destination was made at exactly the scaled size, so what can still be refused is the
    // crop or the format. The buffer is returned even then, carrying the attachments but no drawn
    // pixels.
    cropAndScalePixelBuffer(source, *destination, cropX, cropY, cropWidth, cropHeight, scaleWidth, scaleHeight);
    return destination;
}

Result<PixelBufferRef> cropAndScalePixelBufferChecked(
    const PixelBuffer& source, int cropX, int cropY, int cropWidth, int cropHeight, int scaleWidth, int scaleHeight)
{
    if (!isFourByte(source.pixelFormat()))
        return makeError(CVBufferFailure::unsupportedPixelFormat, source.pixelFormat());
    // The same crop test as in the filling function, made early so that a refusal becomes an error
    // instead of a printed line. For a source 100 wide, cropX 60 with cropWidth 50 ends at 110 and
    // is refused.
    if (cropX < 0 || cropY < 0 || cropWidth <= 0 || cropHeight <= 0 || cropX + cropWidth > source.width()
        || cropY + cropHeight > source.height())
        return makeError(CVBufferFailure::unableToConvertImageBuffer, -21773);
    auto destination = PixelBuffer::create(scaleWidth, scaleHeight, source.pixelFormat());
    if (!destination)
        return makeError(CVBufferFailure::unableToCreatePixelBuffer, CVReturn::invalidSize);
    copyAttachments(source, *destination);
    cropAndScalePixelBuffer(source, *destination, cropX, cropY, cropWidth, cropHeight, scaleWidth, scaleHeight);
    return destination;
}

PixelBufferRef scalePixelBuffer(const PixelBuffer& source, int width, int height)
{
    // The crop is the whole source, so it meets the bounds test whenever the source is not empty.
    return cropAndScalePixelBuffer(source, 0, 0, source.width(), source.height(), width, height);
}

void scalePixelBuffer(const PixelBuffer& source, PixelBuffer& destination, int width, int height)
{
    cropAndScalePixelBuffer(source, destination, 0, 0, source.width(), source.height(), width, height);
}

} // namespace platform
