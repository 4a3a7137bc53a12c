// The preparation of an avatar cache from a companion's video: frames, the face rectangle, a
// preview point and the lip-sync crops. Runs on the main thread; the heavy stages run on the
// "prep" queue and are awaited one after another.
#include "AvatarCache.h"
#include "AvatarCacheFiles.h"
#include "KalvoCompanion/capture/MediaConverter.h"
#include "Wav2LipCacheProcessor.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/SerialQueueAwaitable.h"
#include "platform/core/StandardFolders.h"
#include "platform/core/StateFile.h"
#include "platform/media/ImageCodecs.h"
#include "platform/media/PixelBufferErrors.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/PixelBufferUtilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kalvo {

namespace {

// Seventeen significant digits are enough to write a double without losing any of it.
QString seconds(const QElapsedTimer& clock)
{
    return QString::number(double(clock.nsecsElapsed()) / 1e9, 'g', 17);
}

// Turns an error value into an exception. Cancellation gets its own type, so callers can tell a
// stopped preparation from a failed one.
[[noreturn]] void fail(const platform::Error& error)
{
    if (MediaConverter::isCancellation(error))
        throw platform::CancellationError();
    throw platform::ErrorException(error);
}

QString haarCascadePath()
{
    // A variable that is set but empty counts as unset.
    const QString override = qEnvironmentVariable("KALVO_FACE_CASCADE");
    return override.isEmpty() ? QStringLiteral("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")
                              : override;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    if (const auto failure = platform::writeStateFile(path, bytes))
        throw platform::ErrorException({ QStringLiteral("FileManager"), 1, *failure });
}

// Delivers the overall progress on the main thread, at most 20 times a second plus the last one.
class ProgressRelay {
public:
    // The clock starts here, and the times compared in report() are milliseconds since then.
    ProgressRelay(std::shared_ptr<platform::Progress> overall, AvatarCache::ProgressHandler handler)
        : m_overall(std::move(overall))
        , m_handler(std::move(handler))
    {
        m_clock.start();
    }
    // Calls still waiting in the event loop find their token expired and skip the handler.
    ~ProgressRelay() { m_alive.reset(); }

    // Any thread.
    void report(bool force = false)
    {
        if (!m_handler)
            return;
        const int64_t now = m_clock.elapsed();
        // With the last post at 120 ms, a report at 160 ms is dropped and one at 170 ms goes on.
        int64_t last = m_lastPost.load();
        if (!force && now - last < 50)
            return;
        // When several threads read the same last time, one wins the exchange and posts, and the
        // others drop their report. A forced report is posted even if it loses.
        if (!m_lastPost.compare_exchange_strong(last, now) && !force)
            return;
        // The posted call may run after this object is gone, so it carries its own copies and does
        // not capture `this`. The progress object is shared, so the handler sees its state at
        // delivery.
        auto alive = m_alive.token();
        auto overall = m_overall;
        auto handler = m_handler;
        // From a worker thread the call is queued to the application's thread; made on that
        // thread, it runs the handler at once.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [alive, overall, handler] {
            if (!alive.expired())
                handler(*overall);
        });
    }

private:
    std::shared_ptr<platform::Progress> m_overall;
    AvatarCache::ProgressHandler m_handler;
    platform::LifetimeGuard m_alive;
    QElapsedTimer m_clock;
    // Lies far enough back for the first report to pass the 50 ms test: at 0 ms the difference is
    // already 1000.
    std::atomic<int64_t> m_lastPost { -1000 };
};

// What the first stage hands back: the paths of the extracted images, and the video information
// whose frame size sets up the buffer pool.
struct Extraction {
    QStringList urls;
    MediaConverter::MediaInfo info;
};

// An error does not empty the rest: the records finished before it are handed over together with
// it.
struct Loading {
    std::vector<FrameDataRef> records;
    std::vector<QRectF> faceRects;
    std::optional<platform::Error> error;
};

} // namespace

// Picks up to five frames spread over the video for finding the face. 100 frames give 0, 25, 50,
// 75, 99; with 3 frames the quarters fall together and 0, 1, 2 remain. The result is sorted
// because prepare() searches it with lower_bound.
std::vector<int64_t> AvatarCache::faceSamplePositions(int64_t frameCount)
{
    std::vector<int64_t> positions;
    if (frameCount <= 0)
        return positions;
    for (const int64_t p : { int64_t(0), frameCount / 4, frameCount / 2, (frameCount / 4) * 3, frameCount - 1 }) {
        if (std::find(positions.begin(), positions.end(), p) == positions.end())
            positions.push_back(p);
    }
    std::sort(positions.begin(), positions.end());
    return positions;
}

platform::Result<QRectF> AvatarCache::detectFaceRect(const platform::PixelBuffer& buffer)
{
    // Each thread loads its own classifier on first use, so the two loading threads of prepare()
    // share none. A failed load leaves the pointer null, and the next call on that thread tries
    // again.
    thread_local std::unique_ptr<cv::CascadeClassifier> cascade;
    if (!cascade) {
        const QString path = haarCascadePath();
        auto loaded = std::make_unique<cv::CascadeClassifier>();
        if (!QFileInfo(path).isFile() || !loaded->load(path.toStdString()))
            return platform::Error { QStringLiteral("FaceRectangles"), 1,
                QStringLiteral("The face cascade %1 is missing or broken").arg(path) };
        cascade = std::move(loaded);
    }
    cv::Mat gray;
    const cv::Mat image = platform::makeImage(buffer);
    if (image.empty())
        return makeError(Failure::unableToDetectFaceRect);
    cv::cvtColor(image, gray, cv::COLOR_BGRA2GRAY);
    cv::equalizeHist(gray, gray);
    std::vector<cv::Rect> faces;
    // Faces smaller than a tenth of the shorter side are ignored: 72 pixels for a 1280 x 720
    // image. Below 240 pixels the floor of 24 takes over.
    const int smallest = std::max(24, std::min(gray.cols, gray.rows) / 10);
    // The search window grows by 10 % a step, and a face needs at least 4 neighbouring hits to
    // count.
    cascade->detectMultiScale(gray, faces, 1.1, 4, 0, cv::Size(smallest, smallest));
    if (faces.empty())
        return makeError(Failure::unableToDetectFaceRect);
    // With several faces in the picture the one with the largest area is taken.
    const cv::Rect face = *std::max_element(
        faces.begin(), faces.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });
    const double W = gray.cols, H = gray.rows;
    // The result is in fractions of the image with the origin at the bottom left, while OpenCV
    // counts y down from the top. In an image 100 high, a face at y 20 that is 30 high gets y 0.5
    // and height 0.3.
    return QRectF(face.x / W, 1.0 - (face.y + face.height) / H, face.width / W, face.height / H);
}

platform::Result<QString> AvatarCache::saveFrame(const platform::PixelBuffer& buffer, int64_t index,
    const QString& suffix, const QString& type, std::optional<double> compressionQuality) const
{
    QString extension;
    if (type == QLatin1String("png"))
        extension = QStringLiteral("png");
    else if (type == QLatin1String("jpg") || type == QLatin1String("jpeg"))
        extension = QStringLiteral("jpg");
    else if (type == QLatin1String("heic") || type == QLatin1String("heif"))
        extension = QStringLiteral("heic");
    else
        return makeError(Failure::unsupportedOutputImageType, type);
    // The index is padded to six digits: frame 12 as JPEG without a suffix becomes
    // "frames/000012.jpg". The path stays relative to the cache, and this is the form the frame
    // record stores.
    const QString relative
        = QStringLiteral("frames/%1%2.%3").arg(index, 6, 10, QLatin1Char('0')).arg(suffix, extension);
    // An image that could not be wrapped leaves `opaque` empty, which ends in the write error
    // below. Otherwise the alpha channel is dropped.
    const cv::Mat image = platform::makeImage(buffer);
    cv::Mat opaque;
    if (!image.empty())
        cv::cvtColor(image, opaque, cv::COLOR_BGRA2BGR);
    std::vector<int> parameters;
    // Quality goes from a 0 to 1 scale to 0 to 100, so 0.95 becomes 95. It has no effect on the
    // other formats.
    if (extension == QLatin1String("jpg") && compressionQuality)
        parameters = { cv::IMWRITE_JPEG_QUALITY, int(std::lround(*compressionQuality * 100)) };
    const bool written = !opaque.empty()
        && platform::ImageCodecs::write(joinPath(cacheURL, relative).toStdString(), opaque, parameters);
    if (!written)
        return platform::Error { QStringLiteral("ImageWriter"), 1, QStringLiteral("Unable to write %1").arg(relative) };
    return relative;
}

// The stages hand their results back by value, and framesData, faceRect and preparationState are
// set between the awaits, not inside a stage. The arguments are taken by value because they must
// last across the suspensions.
QCoro::Task<void> AvatarCache::prepare(QString assetPath, PreparationOptions options)
{
    const auto self = shared_from_this(); // the cache outlives its own preparation
    const platform::CancelToken token = options.cancelToken;
    // Only a downloaded cache is filled (and emptied first); a shipped one is read-only.
    if (!isInUserSpeakersFolder(cacheURL) || !isValidDirectoryName(directory))
        throw platform::ErrorException(makeError(Failure::invalidCache, cacheURL));
    // A link in the cache's place is removed, not followed into whatever it names.
    if (!removeUserCacheFolder(cacheURL))
        throw platform::ErrorException(
            { QStringLiteral("FileManager"), 1, QStringLiteral("Unable to remove %1").arg(cacheURL) });

    QElapsedTimer overallClock, stepClock;
    overallClock.start();
    stepClock.start();
    preparationState = PreparationState::preparingPreview;

    m_logger.logDebug(QStringLiteral("Extracting video frames…"));
    token.checkCancelled();
    // The 100 units are shared out as 10 for extraction, 2 for loading and 88 for the crops.
    auto overall = std::make_shared<platform::Progress>(100);
    auto extraction = std::make_shared<platform::Progress>();
    overall->addChild(extraction, 10);
    auto relay = std::make_shared<ProgressRelay>(overall, options.progressHandler);

    auto queue = std::make_shared<platform::SerialQueue>("prep");
    // Preparation yields to the conversation and the interface.
    queue->post([] { setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10); });

    // 1. Frames out of the video as PNG.
    const QString framesFolder = cacheURL + QStringLiteral("/frames");
    std::optional<platform::MediaTime> until;
    if (options.untilSeconds)
        until = platform::MediaTime::fromSeconds(*options.untilSeconds, 600);
    // The lambda copies what it needs, shared pointers included, so the progress and the relay
    // stay alive while the stage runs.
    auto extractTask = platform::runOn(*queue, [=]() -> Extraction {
        if (!QDir().mkpath(framesFolder))
            throw platform::ErrorException(
                { QStringLiteral("FileManager"), 2, QStringLiteral("Unable to create %1").arg(framesFolder) });
        MediaConverter converter(MediaConverter::Options::imageSequence);
        converter.outputURL = framesFolder;
        if (auto error = converter.prepare(assetPath))
            fail(*error);
        Extraction result;
        auto exported = converter.extractVideoFrames(
            MediaConverter::FrameExportOptions::writeFiles | MediaConverter::FrameExportOptions::returnURLs,
            QStringLiteral("png"), std::nullopt, until, &result.info, extraction.get(),
            [relay](const platform::Progress&) { relay->report(); }, token);
        if (!exported)
            fail(exported.error());
        // No frames at all would leave a NaN face rectangle: it is the same failure.
        if (!exported.value().urls || exported.value().urls->isEmpty())
            throw platform::ErrorException(makeError(Failure::unableToExtractVideoFrames));
        result.urls = *exported.value().urls;
        return result;
    });
    const Extraction extracted = co_await std::move(extractTask);
    const int64_t frameCount = extracted.urls.size();
    m_logger.logDebug(QStringLiteral("Extracted %1 frames in %2 s").arg(frameCount).arg(seconds(stepClock)));
    stepClock.restart();

    // 2. JPEG frames, records and the face rectangle.
    m_logger.logDebug(QStringLiteral("Loading video frames…"));
    token.checkCancelled();
    // One pool serves both this stage and the crop stage, so its buffers have the frame size
    // reported by the extraction.
    const auto pool = std::make_shared<platform::PixelBufferPool>(platform::PixelBufferAttributes {
        int(extracted.info.videoFrameWidth), int(extracted.info.videoFrameHeight), platform::PixelFormat::bgra32, {} });
    if (extracted.info.videoFrameWidth <= 0 || extracted.info.videoFrameHeight <= 0)
        throw platform::ErrorException(platform::makeError(
            platform::CVPixelBufferPoolFailure::unableToCreatePixelBufferPool, platform::CVReturn::invalidSize));
    framesData.clear();
    auto loading = std::make_shared<platform::Progress>(frameCount);
    overall->addChild(loading, 2);
    const auto samples = faceSamplePositions(frameCount);
    auto loadTask = platform::runOn(*queue, [=, this]() -> Loading {
        // Two workers take alternate frames: JPEG encoding dominates this stage.
        std::vector<FrameDataRef> records(static_cast<size_t>(frameCount));
        // Results have a fixed slot per frame or per sample, allocated before the threads start,
        // so both can write without a lock.
        std::vector<std::optional<QRectF>> sampleRects(samples.size());
        // Held as char because vector<bool> packs its flags into shared words, and two threads
        // setting neighbouring flags would race.
        std::vector<char> done(size_t(frameCount), 0);
        std::mutex errorMutex;
        std::optional<std::pair<int64_t, platform::Error>> firstError;
        std::atomic<bool> stop { false };
        // Stripe 0 takes frames 0, 2, 4 and so on, stripe 1 takes 1, 3, 5.
        auto work = [&](int64_t stripe) {
            for (int64_t n = stripe; n < frameCount && !stop.load(); n += 2) {
                std::optional<platform::Error> error;
                if (token.isCancelled()) {
                    // Cancellation goes the way of any other error from here: it stops both
                    // threads, and fail() later turns it into a CancellationError.
                    error = MediaConverter::cancellationError();
                } else if (auto frame = loadFrame(extracted.urls[int(n)], *pool); !frame) {
                    error = frame.error();
                } else if (auto name = saveFrame(*frame.value(), n, QString(), QStringLiteral("jpg"), 0.95); !name) {
                    error = name.error();
                } else {
                    // The record is stored before the face search. If that search fails, the frame
                    // is not marked done and its record is not handed over.
                    auto record = std::make_shared<FrameData>(n);
                    record->frameFileName = name.value();
                    records[size_t(n)] = record;
                    // Only sampled frames go through face detection; the position found in
                    // `samples` is also the slot for the rectangle.
                    const auto sample = std::lower_bound(samples.begin(), samples.end(), n);
                    if (sample != samples.end() && *sample == n) {
                        auto face = detectFaceRect(*frame.value());
                        if (!face)
                            error = face.error();
                        else
                            sampleRects[size_t(sample - samples.begin())] = face.value();
                    }
                }
                if (error) {
                    std::lock_guard lock(errorMutex);
                    // Of two errors the one from the earlier frame is kept, whichever thread
                    // reported first.
                    if (!firstError || firstError->first > n)
                        firstError.emplace(n, *error);
                    // The other thread finishes the frame it is on and then leaves its loop.
                    stop = true;
                    return;
                }
                done[size_t(n)] = 1;
                loading->addCompletedUnits(1);
            }
        };
        std::thread second([&] {
            pthread_setname_np(pthread_self(), "prep-jpeg");
            // Linux applies this to the one thread whose id is given, not to the whole process.
            setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
            work(1);
        });
        // The queue's own thread takes the even frames. Both stripes use the locals above by
        // reference, so the join must come before the results are read and before this lambda
        // returns.
        work(0);
        second.join();
        // If frames 0, 1, 2 and 4 are done but 3 failed, three records are returned.
        Loading result;
        // The records made so far: the unbroken run from the first frame.
        for (int64_t n = 0; n < frameCount && done[size_t(n)]; ++n)
            result.records.push_back(records[size_t(n)]);
        if (firstError)
            result.error = firstError->second;
        for (const auto& rect : sampleRects) {
            if (rect)
                result.faceRects.push_back(*rect);
        }
        return result;
    });
    Loading loaded = co_await std::move(loadTask);
    // The records are taken over before the error is thrown, so framesData holds the finished run
    // even when this stage fails.
    framesData = std::move(loaded.records);
    if (loaded.error)
        fail(*loaded.error);
    {
        // The face rectangle is the mean of the sampled ones: x values of 0.2 and 0.4 give 0.3.
        // The divisor is at least 1, because frame 0 is a sample whenever there are frames, and a
        // sample without a face has already ended the preparation as an error.
        double x = 0, y = 0, w = 0, h = 0;
        for (const auto& r : loaded.faceRects) {
            x += r.x(), y += r.y(), w += r.width(), h += r.height();
        }
        const double n = double(loaded.faceRects.size());
        faceRect = QRectF(x / n, y / n, w / n, h / n);
    }
    if (options.previewHandler) {
        // The list is on disk before the handler is called, though without this run's lip-sync
        // flags. The crop stage does not begin until the preview task has finished.
        writeFile(cacheURL + QStringLiteral("/frames.json"), encodeFrameList(framesData));
        auto preview = options.previewHandler();
        co_await std::move(preview);
        preparationState = PreparationState::readyToPreview;
    }
    m_logger.logDebug(QStringLiteral("Loaded %1 frames in %2 s").arg(frameCount).arg(seconds(stepClock)));
    stepClock.restart();

    // 3. Lip-sync crops for every requested model.
    auto lipSync = std::make_shared<platform::Progress>();
    overall->addChild(lipSync, 88);
    m_logger.logDebug(QStringLiteral("Making Wav2Lip cache…"));
    token.checkCancelled();
    const bool original
        = std::find(options.modes.begin(), options.modes.end(), VideoProcessingMode::wav2lip) != options.modes.end();
    const bool hd
        = std::find(options.modes.begin(), options.modes.end(), VideoProcessingMode::wav2lipHD) != options.modes.end();
    const QString root = cacheURL;
    const QString modelPath = options.faceDetectionModelPath;
    auto cropTask = platform::runOn(*queue, [=]() -> std::vector<int64_t> {
        // A model that was not requested keeps an empty entry, and its folder is neither deleted
        // nor created.
        std::optional<QString> folders[2];
        const bool wanted[2] = { original, hd };
        const QString names[2] = { QStringLiteral("wav2lip"), QStringLiteral("wav2lip_hd") };
        for (int i = 0; i < 2; ++i) {
            if (!wanted[i])
                continue;
            const QString folder = root + QLatin1Char('/') + names[i];
            // mkdir makes only the last folder, so a cache folder that has vanished meanwhile is
            // an error and is not quietly made anew.
            if (!AvatarCacheFiles::removeWithoutFollowingLinks(folder) || !QDir().mkdir(folder))
                throw platform::ErrorException(
                    { QStringLiteral("FileManager"), 2, QStringLiteral("Unable to create %1").arg(folder) });
            folders[i] = folder;
        }
        auto processor = Wav2LipCacheProcessor::create(folders[0], folders[1], 2, modelPath);
        if (!processor)
            fail(processor.error());
        // The crops come from the extracted PNG images, not from the JPEG copies, so the PNG files
        // have to stay until this stage is over. One pass serves both models and gives a single
        // list of positions.
        auto positions = processor.value()->process(
            extracted.urls, *pool, lipSync.get(), [relay](const platform::Progress&) { relay->report(); }, token);
        if (!positions)
            fail(positions.error());
        return positions.value();
    });
    const std::vector<int64_t> positions = co_await std::move(cropTask);
    for (const auto& frame : framesData) {
        // The search relies on the positions being in ascending order. They index the extracted
        // images, and each record was given that same index in the loading stage. Both models get
        // the same answer; the flag of one not requested is left alone.
        const bool valid = std::binary_search(positions.begin(), positions.end(), frame->index);
        if (original)
            frame->hasValidWav2LipFrame = valid;
        if (hd)
            frame->hasValidWav2LipHDFrame = valid;
    }
    // The last point where cancelling still has an effect: after it the list is stored and the
    // cache counts as finished.
    token.checkCancelled();
    // Written with the flags now set, replacing the list stored for a preview. The state changes
    // only after the write, so a failed write never shows as finished.
    writeFile(cacheURL + QStringLiteral("/frames.json"), encodeFrameList(framesData));
    preparationState = PreparationState::finished;
    // Forced, so that the end is reported even within 50 ms of the previous report. On the main
    // thread the handler runs inside this call, before the relay goes away.
    relay->report(true);

    // A leftover temporary image does not spoil a finished cache: it is only logged.
    for (const auto& url : extracted.urls) {
        // A file that is already gone does not count as a failure, so only one that is still there
        // is logged.
        if (!QFile::remove(url) && QFileInfo::exists(url))
            m_logger.logFault(QStringLiteral("Unable to remove %1").arg(url));
    }
    m_logger.logDebug(QStringLiteral("Made Wav2Lip cache in %1 s").arg(seconds(stepClock)));
    m_logger.logDebug(QStringLiteral("Speaker cache was created in %1 s").arg(seconds(overallClock)));
}

} // namespace kalvo
