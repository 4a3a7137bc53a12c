#pragma once

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

namespace kalvo {

// A frame image as decoded, and the size of the file's picture (face rectangles are in its pixels).
struct DecodedFrame {
    QImage image;
    QSize sourceSize;
    bool isNull() const { return image.isNull(); }
};

// Reads a frame image as RGB32 or ARGB32, decoded no larger than needed to cover `bound` when
// one is given; null when the file does not decode.
DecodedFrame readFrameImage(const QString& url, QSize bound = {});

// A face rectangle of the file's picture in the pixels of a frame decoded at another size.
QRectF rectInDecoded(const QRectF& rect, const DecodedFrame& frame);

} // namespace kalvo
