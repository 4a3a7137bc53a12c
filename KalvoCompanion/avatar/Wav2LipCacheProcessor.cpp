/*
 * Turns a list of frame images into numbered face and mask crops plus an index of the crop
 * rectangles. A detector thread loads frames from the pool and finds faces, and a bounded queue
 * hands them to the calling thread, which smooths each box and writes the images. cropFrames is
 * touched by the calling thread alone and serves as smoothing history, file numbering and content
 * of the index. Failures in the crop step travel as StepError up to process(), while the detector
 * leaves its own in a variable read after the join. The index is written last, once the crops have
 * succeeded.
 */
#include "Wav2LipCacheProcessor.h"

#include "FrameData.h"
#include "platform/core/StateFile.h"
#include "platform/media/ImageCodecs.h"
#include "platform/media/PixelBufferErrors.h"
#include "platform/media/PixelBufferUtilities.h"

#include <QFile>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kalvo {

const char* const Wav2LipCacheProcessor::failureDomain = "Wav2LipCacheProcessor.Failure";

namespace {

// Carries a failure out of the per-frame step.
struct StepError {
    platform::Error error;
};

platform::Error cancelled()
{
    return { QStringLiteral("Cancellation"), 0, QStringLiteral("cancelled") };
}

platform::Error fileError(const QString& message)
{
    return { QStringLiteral("FileManager"), 1, message };
}

// Throws StepError on failure, so it belongs under the try block of process().
void writePng(const platform::PixelBuffer& buffer, const QString& path)
{
    const cv::Mat view = platform::matView(buffer);
    if (!platform::ImageCodecs::write(path.toStdString(), view, { cv::IMWRITE_PNG_COMPRESSION, 3 }))
        throw StepError { fileError(QStringLiteral("Unable to write %1").arg(path)) };
}

// QFile::copy does not overwrite, so the target name must still be free or the step fails.
void copyFile(const QString& from, const QString& to)
{
    if (!QFile::copy(from, to))
        throw StepError { fileError(QStringLiteral("Unable to copy %1 to %2").arg(from, to)) };
}

// A loaded frame and its detection, handed from the detecting thread to the cropping one.
struct Detected {
    int64_t position = 0;
    platform::PixelBufferRef frame;
    Rect face;
};

// A bounded hand-over between the two threads; either side may stop it.
class Handover {
public:
    explicit Handover(size_t capacity)
        : m_capacity(capacity)
    {
    }
    // Blocks while the queue is full. False means the consumer has stopped and the item was
    // dropped, so the producer should end.
    bool push(Detected item)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || m_items.size() < m_capacity; });
        if (m_stopped)
            return false;
        m_items.push_back(std::move(item));
        m_changed.notify_all();
        return true;
    }
    // Blocks until there is an item or no more will come. After finish() the remaining items are
    // still handed out; after stop() they are left behind and the result is empty at once.
    std::optional<Detected> pop()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || m_finished || !m_items.empty(); });
        if (m_stopped || m_items.empty())
            return std::nullopt;
        Detected item = std::move(m_items.front());
        m_items.pop_front();
        m_changed.notify_all();
        return item;
    }
    void finish()
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_changed.notify_all();
    }
    void stop()
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }

private:
    size_t m_capacity;
    std::mutex m_mutex;
    // Both sides wait on this one variable for different conditions, which is why each change
    // wakes all waiters and each wait rechecks its condition.
    std::condition_variable m_changed;
    std::deque<Detected> m_items;
    bool m_finished = false;
    bool m_stopped = false;
};

} // namespace

// The domain has to match as well as the code: noSuitableFrames has the value 0, and so does the
// code of the "Cancellation" error.
bool Wav2LipCacheProcessor::isFailure(const platform::Error& error, Failure failure)
{
    return error.domain == QLatin1String(failureDomain) && error.code == int64_t(failure);
}

platform::Result<platform::PixelBufferRef> loadFrame(const QString& url, const platform::PixelBufferPool& pool)
{
    auto buffer = pool.makePixelBuffer();
    if (!buffer)
        return buffer.error();
    auto image = platform::loadImage(url);
    if (!image)
        return image.error();
    // A frame of another size would be drawn past (or short of) the pooled buffer.
    if (image.value().cols != buffer.value()->width() || image.value().rows != buffer.value()->height())
        return platform::makeError(
            platform::CVBufferFailure::unableToCreatePixelBuffer, platform::CVReturn::invalidSize);
    if (auto error = platform::drawImage(image.value(), *buffer.value()))
        return *error;
    return buffer.value();
}

platform::Result<std::unique_ptr<Wav2LipCacheProcessor>> Wav2LipCacheProcessor::create(std::optional<QString> cacheURL,
    std::optional<QString> hdCacheURL, int computeUnits, const QString& faceDetectionModelPath)
{
    (void)computeUnits;
    auto model = S3fdFaceDetectionModel::load(faceDetectionModelPath);
    if (!model)
        return model.error();
    auto detector
        = std::make_unique<FaceDetect>(std::move(model.value()), 0.3f, 0.5f, FaceDetect::EdgeInsets { 0, 0, 10, 0 });
    return std::make_unique<Wav2LipCacheProcessor>(std::move(cacheURL), std::move(hdCacheURL), std::move(detector));
}

// The parameters carry the names of the members, so the name inside each initialiser's parentheses
// is the parameter. Either folder may be absent; it is then skipped wherever files are written.
Wav2LipCacheProcessor::Wav2LipCacheProcessor(
    std::optional<QString> cacheURL, std::optional<QString> hdCacheURL, std::unique_ptr<FaceDetect> faceDetection)
    : faceDetection(std::move(faceDetection))
    , cacheURL(std::move(cacheURL))
    , hdCacheURL(std::move(hdCacheURL))
{
}

// File numbers count crops, not frames. With no face in frame 0, a face in 1, none in 2 and a face
// in 3, the result is {1, 2, 3} and the files are numbered 0, 1 and 2, where number 1 repeats
// number 0. cropFrames must be empty at the start for the two to line up.
platform::Result<std::vector<int64_t>> Wav2LipCacheProcessor::process(const QStringList& frameURLs,
    const platform::PixelBufferPool& pool, platform::Progress* progress, const ProgressHandler& progressHandler,
    const platform::CancelToken& cancelToken)
{
    if (progress)
        progress->setTotalUnitCount(frameURLs.size());
    // Four waiting frames, one held by the detector and one being cropped mean that up to six pool
    // buffers can be in use together.
    Handover handover(4);
    std::optional<platform::Error> detectError;
    // Detection runs one frame ahead on its own thread; crops are made here, in frame order.
    std::thread detector([&] {
        pthread_setname_np(pthread_self(), "prep-detect");
        // On Linux the nice value belongs to a thread, so passing the thread id lowers the
        // priority of the detector alone.
        setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
        for (int64_t p = 0; p < frameURLs.size(); ++p) {
            if (cancelToken.isCancelled())
                break;
            auto frame = loadFrame(frameURLs[int(p)], pool);
            if (!frame) {
                // Needs no lock: it is set before the thread ends and read only after the join.
                detectError = frame.error();
                break;
            }
            auto face = faceDetection->detectFace(*frame.value());
            if (!face) {
                detectError = face.error();
                break;
            }
            if (!handover.push({ p, frame.value(), face.value() }))
                return;
        }
        // Each break above leads here; without it the consumer would wait in pop() forever. The
        // early return can skip it because the consumer has already stopped.
        handover.finish();
    });
    std::vector<int64_t> result;
    std::optional<platform::Error> error;
    int64_t handled = 0;
    try {
        while (handled < frameURLs.size()) {
            if (cancelToken.isCancelled())
                throw StepError { cancelled() };
            auto item = handover.pop();
            // No item with frames still outstanding means that the detector ended early; the
            // checks after the join find out why.
            if (!item)
                break;
            const Outcome outcome = step(*item->frame, item->face);
            if (outcome != Outcome::none)
                result.push_back(item->position);
            // Frames without a crop count as handled too, so progress reaches the total even when
            // some are dropped.
            ++handled;
            item->frame.reset(); // back to the pool before the next frame
            if (progress) {
                progress->addCompletedUnits(1);
                if (progressHandler)
                    progressHandler(*progress);
            }
        }
    } catch (const StepError& stepError) {
        error = stepError.error;
    }
    // Must come before the join: after a failed step the detector may be blocked on a full queue
    // and would not wake up otherwise.
    handover.stop();
    detector.join();
    // A step error is reported first, since it concerns a frame at or before the point the
    // detector had reached. Frames queued ahead of a detection error are still cropped before that
    // error is returned.
    if (error)
        return *error;
    if (detectError)
        return *detectError;
    // Catches a cancellation that only the detector noticed, where the loop above ended without an
    // error.
    if (cancelToken.isCancelled())
        return cancelled();
    if (cropFrames.empty())
        return platform::Error { QLatin1String(failureDomain), int64_t(Failure::noSuitableFrames),
            QStringLiteral("noSuitableFrames") };
    const QByteArray index = encodeCropIndex(cropFrames);
    for (const auto& folder : { cacheURL, hdCacheURL }) {
        if (!folder)
            continue;
        if (const auto failure = platform::writeStateFile(*folder + QStringLiteral("/frames_data.json"), index))
            return fileError(*failure);
    }
    if (cancelToken.isCancelled())
        return cancelled();
    return result;
}

QRectF Wav2LipCacheProcessor::smoothedCrop(
    const std::vector<QRectF>& previousCrops, const Rect& detection, bool smooth, int64_t windowSize)
{
    double values[4] = { std::trunc(detection.x), std::trunc(detection.y), std::trunc(detection.width),
        std::trunc(detection.height) };
    if (smooth && !previousCrops.empty()) {
        // The new detection takes one place in the window, so at most windowSize - 1 earlier crops
        // join it. With earlier x values of 100 and 103 and a detection at 107.9, the mean is (107
        // + 100 + 103) / 3 = 103.33, giving 103. The earlier crops are themselves smoothed, so old
        // positions fade out gradually. A window of 1 or less leaves the detection alone.
        const size_t taken = std::min(previousCrops.size(), size_t(std::max<int64_t>(windowSize - 1, 0)));
        double sums[4] = { values[0], values[1], values[2], values[3] };
        for (size_t i = previousCrops.size() - taken; i < previousCrops.size(); ++i) {
            const QRectF& r = previousCrops[i];
            sums[0] += r.x();
            sums[1] += r.y();
            sums[2] += r.width();
            sums[3] += r.height();
        }
        for (int k = 0; k < 4; ++k)
            values[k] = std::floor(sums[k] / double(taken + 1));
    }
    return QRectF(values[0], values[1], values[2], values[3]);
}

Wav2LipCacheProcessor::Outcome Wav2LipCacheProcessor::step(const platform::PixelBuffer& frame, const Rect& detection)
{
    // Tested separately because a NaN width would pass the "<= 0" test below as if it were a valid
    // box.
    const bool finite = std::isfinite(detection.x) && std::isfinite(detection.y) && std::isfinite(detection.width)
        && std::isfinite(detection.height);
    if (!finite || detection.width <= 0 || detection.height <= 0) {
        // With no earlier crop to repeat, the frame is left out and uses up no file number.
        if (cropFrames.empty())
            return Outcome::none;
        // Taken before the push, so n is the number of the new crop and n - 1 that of the one
        // repeated. The repeated rectangle also counts again in later smoothing.
        const size_t n = cropFrames.size();
        cropFrames.push_back(cropFrames.back());
        for (const auto& folder : { cacheURL, hdCacheURL }) {
            if (!folder)
                continue;
            copyFile(QStringLiteral("%1/%2_face.png").arg(*folder).arg(n - 1),
                QStringLiteral("%1/%2_face.png").arg(*folder).arg(n));
            copyFile(QStringLiteral("%1/%2_mask.png").arg(*folder).arg(n - 1),
                QStringLiteral("%1/%2_mask.png").arg(*folder).arg(n));
        }
        return Outcome::reused;
    }
    const QRectF crop = smoothedCrop(cropFrames, detection, smooth_detected_frames, smoothing_window_size);
    const size_t n = cropFrames.size();
    cropFrames.push_back(crop);
    writeCrops(frame, crop, n);
    return Outcome::detected;
}

void Wav2LipCacheProcessor::writeCrops(const platform::PixelBuffer& frame, const QRectF& crop, size_t n)
{
    struct Target {
        const std::optional<QString>& folder;
        int width, height;
    };
    // The same rectangle is scaled to each folder's own size, given as width then height.
    for (const Target& target : { Target { cacheURL, 96, 96 }, Target { hdCacheURL, 192, 288 } }) {
        if (!target.folder)
            continue;
        // A crop that fails is an error: a garbage crop must never be written as valid.
        auto scaled = platform::cropAndScalePixelBufferChecked(
            frame, int(crop.x()), int(crop.y()), int(crop.width()), int(crop.height()), target.width, target.height);
        if (!scaled)
            throw StepError { scaled.error() };
        auto& face = *scaled.value();
        // The face has to be written before the black is painted, because view shares its pixels
        // with this buffer.
        writePng(face, QStringLiteral("%1/%2_face.png").arg(*target.folder).arg(n));
        cv::Mat view = platform::matView(face);
        // Opaque black in both byte orders the buffers use (B,G,R,A or A,R,G,B).
        const cv::Scalar black
            = face.pixelFormat() == platform::PixelFormat::argb32 ? cv::Scalar(255, 0, 0, 0) : cv::Scalar(0, 0, 0, 255);
        // Blackens the lower half: rows 48 to 95 of a height of 96, rows 144 to 287 of 288.
        view(cv::Rect(0, target.height / 2, target.width, target.height - target.height / 2)).setTo(black);
        writePng(face, QStringLiteral("%1/%2_mask.png").arg(*target.folder).arg(n));
    }
}

} // namespace kalvo
