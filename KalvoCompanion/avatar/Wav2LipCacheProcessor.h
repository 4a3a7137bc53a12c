#pragma once

#include "FaceDetect.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Error.h"
#include "platform/core/Progress.h"
#include "platform/media/PixelBufferPool.h"

#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// Builds the lip-sync crops of one preparation: finds the face in every frame, steadies the box
// over the preceding crops, and writes per model folder a face image and a masked face image per
// cropped frame plus "frames_data.json". Detection of frame k+1 overlaps the crops of frame k.
// One call of process() per processor.
class Wav2LipCacheProcessor {
public:
    enum class Failure { noSuitableFrames };
    static const char* const failureDomain; // "Wav2LipCacheProcessor.Failure"
    static bool isFailure(const platform::Error& error, Failure failure);

    // The detector with IoU threshold 0.3, score threshold 0.5 and 10 pixels added below.
    static platform::Result<std::unique_ptr<Wav2LipCacheProcessor>> create(std::optional<QString> cacheURL,
        std::optional<QString> hdCacheURL, int computeUnits, const QString& faceDetectionModelPath = {});
    Wav2LipCacheProcessor(
        std::optional<QString> cacheURL, std::optional<QString> hdCacheURL, std::unique_ptr<FaceDetect> faceDetection);

    const std::unique_ptr<FaceDetect> faceDetection;
    bool smooth_detected_frames = true;
    int64_t smoothing_window_size = 5;
    const std::optional<QString> cacheURL;
    const std::optional<QString> hdCacheURL;
    std::vector<QRectF> cropFrames; // whole pixels, top-left origin, one per crop

    using ProgressHandler = std::function<void(const platform::Progress&)>;
    // The positions of the frames that got a crop, in increasing order. Frames must all have the
    // pool's size. Fails with the first error (files written so far stay); a cancelled token
    // fails with "Cancellation".
    platform::Result<std::vector<int64_t>> process(const QStringList& frameURLs, const platform::PixelBufferPool& pool,
        platform::Progress* progress, const ProgressHandler& progressHandler,
        const platform::CancelToken& cancelToken = {});

    // The crop for a detection: whole pixels (toward zero), then with smoothing the floor of the
    // mean with the last window - 1 crops.
    static QRectF smoothedCrop(
        const std::vector<QRectF>& previousCrops, const Rect& detection, bool smooth, int64_t windowSize);

private:
    enum class Outcome { detected, reused, none };
    Outcome step(const platform::PixelBuffer& frame, const Rect& detection);
    void writeCrops(const platform::PixelBuffer& frame, const QRectF& crop, size_t n);
};

// Loads an image file into a buffer from `pool`; the image must have the pool's size.
platform::Result<platform::PixelBufferRef> loadFrame(const QString& url, const platform::PixelBufferPool& pool);

} // namespace kalvo
