#include "ImageFileReader.h"

#include "JpegDecoder.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTransform>

#include <optional>

namespace platform {

namespace {

// What Qt's own JPEG reader takes for one, whatever follows.
bool startsAsJpeg(const QByteArray& start)
{
    return start.size() >= 2 && uchar(start[0]) == 0xFF && uchar(start[1]) == 0xD8;
}

// EXIF's orientations as Qt turns them: a mirror or a flip first, then a quarter turn clockwise.
QImage turned(const QImage& image, int orientation)
{
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.mirrored(true, true);
    case 4:
        return image.mirrored(false, true);
    case 5:
        return image.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        return image;
    }
}

bool isUsable(const QSize& size)
{
    return size.isValid() && !size.isEmpty();
}

// What a picture of `size` is decoded to cover: itself, or what fits the bound when it is larger.
QSize coveredWithin(const QSize& size, const QSize& bound)
{
    if (!isUsable(bound) || (size.width() <= bound.width() && size.height() <= bound.height()))
        return {};
    return size.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QImage decodeJpeg(const QByteArray& bytes, const ImageFileReader::Options& options)
{
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    jpeg::Request request;
    request.layout = jpeg::Layout::bgrx;
    request.readOrientation = options.autoTransform;
    const bool scaled = isUsable(options.scaledSize);
    QSize cover = options.scaledSize;
    if (!scaled && isUsable(options.boundingSize)) {
        const auto header = jpeg::readHeader(data, size_t(bytes.size()));
        if (!header)
            return {};
        cover = coveredWithin(QSize(header->width, header->height), options.boundingSize);
    }
    if (isUsable(cover)) {
        request.coverWidth = cover.width();
        request.coverHeight = cover.height();
    }
    // The scaled and the turned image are each made beside the one before.
    request.copies = scaled || options.autoTransform ? 2 : 1;
    QImage image;
    const auto decoded = jpeg::decode(
        data, size_t(bytes.size()), request, [&](int width, int height, int, size_t& bytesPerRow) -> uint8_t* {
            image = QImage(width, height, QImage::Format_RGB32);
            bytesPerRow = size_t(image.bytesPerLine());
            return image.isNull() ? nullptr : image.bits();
        });
    if (!decoded)
        return {};
    if (scaled && image.size() != options.scaledSize)
        image = image.scaled(options.scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return options.autoTransform ? turned(image, decoded->header.orientation) : image;
}

// Another format's reader. Not Qt's JPEG one, even where the content would pick it after all.
bool preparesOtherFormat(QImageReader& reader)
{
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    return format != "jpeg" && format != "jpg";
}

QImage readOtherFormat(QImageReader& reader, const ImageFileReader::Options& options)
{
    if (!preparesOtherFormat(reader))
        return {};
    reader.setAutoTransform(options.autoTransform);
    if (isUsable(options.scaledSize))
        reader.setScaledSize(options.scaledSize);
    else if (const QSize fitting = coveredWithin(reader.size(), options.boundingSize); isUsable(fitting))
        reader.setScaledSize(fitting);
    return reader.read();
}

// The whole file when it is a JPEG (within the bound); nothing otherwise, and `isJpeg` says which.
std::optional<QByteArray> jpegFileContents(QFile& file, bool& isJpeg)
{
    isJpeg = false;
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    isJpeg = startsAsJpeg(file.peek(2));
    if (!isJpeg || file.size() > ImageFileReader::maximumFileBytes)
        return std::nullopt;
    QByteArray bytes = file.read(ImageFileReader::maximumFileBytes + 1);
    if (bytes.size() > ImageFileReader::maximumFileBytes)
        return std::nullopt;
    return bytes;
}

} // namespace

QImage ImageFileReader::read(const QString& path, const Options& options)
{
    QFile file(path);
    bool isJpeg = false;
    const auto bytes = jpegFileContents(file, isJpeg);
    if (isJpeg)
        return bytes ? decodeJpeg(*bytes, options) : QImage();
    if (!file.isOpen())
        return {};
    file.close();
    QImageReader reader(path);
    return readOtherFormat(reader, options);
}

QImage ImageFileReader::fromData(const QByteArray& bytes, const Options& options)
{
    if (startsAsJpeg(bytes))
        return decodeJpeg(bytes, options);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readOtherFormat(reader, options);
}

QSize ImageFileReader::size(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    if (startsAsJpeg(file.peek(2))) {
        if (file.size() > maximumFileBytes)
            return {};
        // The frame header comes after the markers before it (a camera's EXIF, ICC profiles): a
        // prefix holds it, and only a file whose prefixes do not is read whole.
        for (const qint64 prefix : { qint64(64) << 10, qint64(1) << 20, maximumFileBytes }) {
            if (!file.seek(0))
                return {};
            const QByteArray bytes = file.read(prefix);
            if (const auto header
                = jpeg::readHeader(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())))
                return QSize(header->width, header->height);
            if (bytes.size() < prefix)
                break;
        }
        return {};
    }
    file.close();
    QImageReader reader(path);
    return preparesOtherFormat(reader) ? reader.size() : QSize();
}

} // namespace platform
