#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace platform {

// Images for Qt from files and bytes that come from outside: the catalog's pictures, a document's
// scene thumbnails, a companion cache's frames, a caller's picture. A JPEG is read by
// JpegDecoder.h within its bounds (memory, scans, work), whatever the file is named, and comes as
// Format_RGB32; any other format by Qt's readers, within their allocation limit. Null when the
// image does not read. Any thread.
class ImageFileReader {
public:
    struct Options {
        // Turned as its EXIF orientation says (QImageReader::setAutoTransform).
        bool autoTransform = false;
        // Made this size when valid (QImageReader::setScaledSize), before any turn: a JPEG is
        // decoded at the smallest of 1/8 ... 8/8 of its size that covers it, then scaled smoothly.
        QSize scaledSize;
        // For a picture shown in a view, when valid and no scaledSize is: a larger image is made
        // smaller while it is decoded, its sides in proportion, no smaller than what fits this
        // size (a JPEG at 1/8 ... 8/8 of its size, as the scaled size above); a camera's 50 MP
        // photo then takes a small part of the memory its full size would.
        QSize boundingSize;
    };

    // A file larger than this is not read.
    static constexpr qint64 maximumFileBytes = qint64(256) << 20;

    static QImage read(const QString& path, const Options& options);
    static QImage read(const QString& path) { return read(path, Options()); }
    static QImage fromData(const QByteArray& bytes, const Options& options);
    static QImage fromData(const QByteArray& bytes) { return fromData(bytes, Options()); }
    // The picture's size as stored (before any turn), from the file's header; invalid when it
    // does not read.
    static QSize size(const QString& path);
};

} // namespace platform
