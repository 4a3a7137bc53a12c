#pragma once

// A prepared avatar cache written directly (frames, records, crops for the original model), so
// player tests and benchmarks need no video and no face detection.

#include "KalvoCompanion/avatar/FrameData.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QStringList>

#include <cmath>
#include <vector>

namespace testing_support {

// Frame n: a gradient with n encoded in the red channel of its top-left block.
inline QImage avatarFrame(int n, int width = 200, int height = 150)
{
    QImage frame(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.setPixel(x, y, qRgb((x * 3) & 255, (y * 3) & 255, 90));
    QPainter(&frame).fillRect(0, 0, 16, 16, QColor(20 + 40 * (n % 6), 200, 30));
    return frame;
}

// The frame number a drawn image carries (see avatarFrame), or -1.
inline int avatarFrameNumber(const QImage& image)
{
    if (image.width() < 16 || image.height() < 16)
        return -1;
    const QColor c = image.pixelColor(8, 8);
    if (std::abs(c.green() - 200) > 30)
        return -1;
    return int(std::lround((c.red() - 20) / 40.0));
}

// Writes `frameCount` frames of `frameSize` into `folder`; frames before `firstFace` have no crop.
// Returns the frame image paths in order.
inline QStringList writeLipSyncCache(
    const QString& folder, int frameCount, int firstFace = 0, QSize frameSize = QSize(200, 150))
{
    QDir().mkpath(folder + "/frames");
    QDir().mkpath(folder + "/wav2lip");
    std::vector<kalvo::FrameDataRef> records;
    std::vector<QRectF> crops;
    QStringList urls;
    QImage face(96, 96, QImage::Format_RGB32);
    face.fill(QColor(200, 150, 120));
    QPainter(&face).fillRect(30, 60, 36, 14, Qt::darkRed);
    QImage mask = face;
    QPainter(&mask).fillRect(0, 48, 96, 48, Qt::black);
    for (int n = 0; n < frameCount; ++n) {
        const QString name = QString::asprintf("frames/%06d.jpg", n);
        avatarFrame(n, frameSize.width(), frameSize.height()).save(folder + "/" + name, "JPEG", 95);
        urls << folder + "/" + name;
        auto record = std::make_shared<kalvo::FrameData>(n, name);
        if (n >= firstFace) {
            const int crop = int(crops.size());
            record->hasValidWav2LipFrame = true;
            crops.push_back(QRectF(10.5, 20.4, 95.6, 96.4));
            face.save(QString("%1/wav2lip/%2_face.png").arg(folder).arg(crop));
            mask.save(QString("%1/wav2lip/%2_mask.png").arg(folder).arg(crop));
        }
        records.push_back(record);
    }
    QFile list(folder + "/frames.json");
    if (list.open(QIODevice::WriteOnly))
        list.write(kalvo::encodeFrameList(records));
    QFile index(folder + "/wav2lip/frames_data.json");
    if (index.open(QIODevice::WriteOnly))
        index.write(kalvo::encodeCropIndex(crops));
    return urls;
}

// Speech-like samples: a warbling tone under a slow envelope.
inline std::vector<float> speechSamples(size_t count, float pitch = 0.07f)
{
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = 0.3f * std::sin(float(i) * pitch) * (0.5f + 0.5f * std::sin(float(i) * 0.003f));
    return samples;
}

} // namespace testing_support
