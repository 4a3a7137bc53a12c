/*
 * Takes one camera buffer at a time through cropping, blurring, depth estimation and masking, and
 * hands the result to a delegate. An accepted buffer claims the single slot m_currentFrame, has
 * its crop decided on the main thread and is then cropped on the processing queue. From there blur
 * and the optional person segmentation go to their own queues, while depth stays on the processing
 * queue, or reuses an older map that the depth queue refreshes. Each stage sets its flag on the
 * shared frame and then checks for completion. Success, failure and cancellation all end in
 * finishProcessing, which frees the slot for the next buffer.
 */
#include "CameraProcessingPipeline.h"

#include "platform/core/MainThread.h"
#include "platform/core/PixelFormat.h"
#include "platform/ml/ImageFeature.h"

#include <QImage>

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace kalvo {

namespace {

using FrameRef = std::shared_ptr<PersonFrame>;
using State = PersonFrame::CameraFrameState;
using Flags = PersonFrame::ProcessingState;

// A BGRA matrix over the buffer's pixels (no copy), or a converted copy for ARGB.
cv::Mat bgraImage(const platform::PixelBufferRef& buffer)
{
    // Formats with several planes cannot be viewed as one four-channel matrix, so they give an
    // empty result, which intake drops.
    if (!buffer || buffer->planeCount() != 1)
        return {};
    cv::Mat view(buffer->height(), buffer->width(), CV_8UC4, buffer->data(), size_t(buffer->bytesPerRow()));
    if (buffer->pixelFormat() == platform::PixelFormat::bgra32)
        return view;
    if (buffer->pixelFormat() == platform::PixelFormat::argb32) {
        cv::Mat out(view.size(), CV_8UC4);
        // Pairs of source and target channel: A goes to 3, R to 2, G to 1 and B to 0. The ARGB
        // bytes 255, 10, 20, 30 become 30, 20, 10, 255.
        const int fromTo[] = { 0, 3, 1, 2, 2, 1, 3, 0 };
        cv::mixChannels(&view, 1, &out, 1, fromTo, 4);
        return out;
    }
    return {};
}

} // namespace

// The queues are created last, so a model that cannot be used returns an error before any worker
// exists.
platform::Result<std::unique_ptr<CameraProcessingPipeline>> CameraProcessingPipeline::make(
    const platform::ml::ModelStore& store)
{
    std::unique_ptr<CameraProcessingPipeline> pipeline(new CameraProcessingPipeline);
    auto depthFile = store.resolve(depthModelName);
    if (!depthFile)
        return depthFile.error();
    auto depthSession = platform::ml::open(depthFile.value(), {});
    if (!depthSession)
        return depthSession.error();
    pipeline->m_depthModel = std::move(depthSession.value());
    pipeline->m_depthManifest = depthFile.value().manifest;
    const auto constraint
        = platform::ml::inputImageConstraint(*pipeline->m_depthModel, pipeline->m_depthManifest, "image");
    // Every crop is allocated at this size and fed to the model unchanged, so a model without a
    // positive fixed width and height cannot be used.
    if (!constraint || constraint->width <= 0 || constraint->height <= 0)
        return platform::Error { "CameraProcessingPipeline", 1,
            QStringLiteral("The depth model %1 has no image input of a fixed size")
                .arg(QString::fromStdString(depthFile.value().displayName())) };
    pipeline->m_outputSize = QSizeF(double(constraint->width), double(constraint->height));

    // A segmentation model that is not in the store is accepted, but one that is found and cannot
    // be opened fails the whole creation.
    if (auto segmentationFile = store.resolve(segmentationModelName)) {
        auto session = platform::ml::open(segmentationFile.value(), {});
        if (!session)
            return session.error();
        pipeline->m_segmentationModel = std::move(session.value());
        pipeline->m_segmentationManifest = segmentationFile.value().manifest;
    }

    const std::string prefix = platform::bundleIdentifier().toStdString();
    pipeline->m_processingQueue
        = std::make_unique<platform::SerialQueue>(prefix + ".camera-processing-main-pipeline.worker");
    pipeline->m_blurQueue = std::make_unique<platform::SerialQueue>(prefix + ".camera-processing-blur-pipeline.worker");
    pipeline->m_segmentationQueue
        = std::make_unique<platform::SerialQueue>(prefix + ".camera-processing-segm-pipeline.worker");
    pipeline->m_depthQueue = std::make_unique<platform::SerialQueue>(prefix + ".camera-processing-depth-model");
    return pipeline;
}

CameraProcessingPipeline::~CameraProcessingPipeline()
{
    // Expiring the token first makes calls already posted to the main thread return without
    // touching this object.
    m_alive.reset();
    // The queues finish their running work before the models go.
    m_processingQueue.reset();
    // The processing queue goes before these because its crop stage posts to them. The explicit
    // resets matter: the models are declared after the queues and would otherwise be destroyed
    // first, under running work.
    m_blurQueue.reset();
    m_segmentationQueue.reset();
    m_depthQueue.reset();
}

// Turns false when the slot is freed, which can be shortly before the delegate receives the frame.
bool CameraProcessingPipeline::isBusy() const
{
    std::lock_guard guard(m_currentLock);
    return m_currentFrame != nullptr;
}

void CameraProcessingPipeline::process(const platform::PixelBufferRef& buffer, std::optional<QRectF> faceRect)
{
    intake(buffer, faceRect);
}

void CameraProcessingPipeline::process(const platform::PixelBufferRef& buffer)
{
    intake(buffer, std::nullopt);
}

void CameraProcessingPipeline::intake(const platform::PixelBufferRef& buffer, std::optional<QRectF> faceRect)
{
    cv::Mat image = bgraImage(buffer);
    // A frame whose pixels cannot be read never enters the pipeline.
    if (image.empty())
        return;
    auto frame = std::make_shared<PersonFrame>();
    {
        // Test and claim happen under one lock, so two callers at the same moment cannot both put
        // a frame in flight.
        std::lock_guard guard(m_currentLock);
        if (m_currentFrame)
            return;
        m_currentFrame = frame;
    }
    // The image may be a view straight into the buffer's pixels, so the frame keeps the buffer
    // beside it.
    frame->originalFrame = buffer;
    frame->originalImage = image;
    frame->size = QSize(buffer->width(), buffer->height());
    // Allocated here at the processing size; the crop stage takes its target size from this
    // matrix.
    frame->croppedFrame
        = cv::Mat(int(std::lround(m_outputSize.height())), int(std::lround(m_outputSize.width())), CV_8UC4);
    auto alive = m_alive.token();
    // Posted only once the frame is filled in. Deciding the crop on the main thread keeps the
    // smoothed rectangle, which carries over between frames, on one thread.
    platform::postToMain([this, alive, faceRect] {
        if (alive.expired())
            return;
        FrameRef current;
        {
            std::lock_guard guard(m_currentLock);
            current = m_currentFrame;
        }
        if (current)
            startProcessing(current, faceRect);
    });
}

// Decides in this order: a face rectangle given by the caller, then face detection if it is on,
// then a centred crop.
std::optional<CameraProcessingPipeline::Crop> CameraProcessingPipeline::computeCrop(
    QSizeF source, std::optional<QRectF> faceRect, const cv::Mat& image, std::optional<float>* faceToFrameRatio)
{
    const double W = source.width(), H = source.height();
    const double w = m_outputSize.width(), h = m_outputSize.height();
    const double W0 = std::round(w), H0 = std::round(h);
    // Shifts a rectangle back inside the frame without resizing it. With W 1280 and width 518, a
    // centre at 100 gives x 0 and one at 1200 gives 762. If the rectangle is wider than the frame,
    // x turns negative and the crop fills the gap with edge pixels.
    const auto insideFrame = [&](double cx, double cy, double width, double height) {
        const double x = std::min(std::max(cx - width / 2, 0.0), W - width);
        const double y = std::min(std::max(cy - height / 2, 0.0), H - height);
        return QRectF(x, y, width, height);
    };

    if (faceRect) {
        const QRectF f = *faceRect;
        const float area = float(f.width() * f.height());
        if (faceToFrameRatio)
            *faceToFrameRatio = area;
        // The area is the face's share of the frame. A large face sets the crop height itself: 0.8
        // x 0.6 is 0.48, so a 1280 x 720 frame and a 518 x 518 model give a 432 x 432 crop, scaled
        // up by about 1.2. This rectangle is not moved inside the frame.
        if (area > 0.45f) {
            const double height = H * f.height();
            const double width = w * height / h;
            smoothedCropRect = QRectF(f.center().x() * W - width / 2, f.center().y() * H - height / 2, width, height);
            cropScaleFactor = std::max(w / width, h / height);
        } else {
            // A smaller face gets a crop of exactly the processing size around it, so pixels are
            // taken at scale 1.
            smoothedCropRect = insideFrame(f.center().x() * W, f.center().y() * H, W0, H0);
            cropScaleFactor = 1;
        }
        return Crop { smoothedCropRect, cropScaleFactor };
    }

    if (useFaceDetect) {
        // A missing detector counts as no face: the caller gets nothing and fails the frame.
        const auto face = detectFaceRect ? detectFaceRect(image) : std::nullopt;
        if (!face)
            return std::nullopt;
        double width = W0, height = H0;
        // A crop at processing size would be taller than the frame, so it shrinks in proportion.
        // With H 480 and a 518 x 518 model it becomes 384 x 384.
        if (H0 > H) {
            height = H * heightCropRatio;
            width = w * height / h;
        }
        const QRectF detected = insideFrame(face->center().x(), face->center().y(), width, height);
        lastDetectedFaceRect = detected;
        if (smoothedCropRect.isEmpty()) {
            smoothedCropRect = detected;
        } else {
            // Only the position is smoothed, to keep the crop from jumping with each detection.
            // With a factor of 0.85, an old x of 100 and a detected 200 give 115. The size is
            // taken from the detection as it is.
            const double k = cropSmoothFactor;
            smoothedCropRect = QRectF(k * smoothedCropRect.x() + (1 - k) * detected.x(),
                k * smoothedCropRect.y() + (1 - k) * detected.y(), detected.width(), detected.height());
            cropScaleFactor = std::max(w / smoothedCropRect.width(), h / smoothedCropRect.height());
        }
        return Crop { smoothedCropRect, cropScaleFactor };
    }

    // For 1920 x 1080 and a 518 x 518 model this is an 864 x 864 square at (528, 108), with a
    // scale of about 0.6.
    const double height = heightCropRatio * H;
    const double width = w * height / h;
    smoothedCropRect = QRectF((W - width) / 2, (H - height) / 2, width, height);
    cropScaleFactor = std::max(w / width, h / height);
    return Crop { smoothedCropRect, cropScaleFactor };
}

// Runs on the main thread. A frame without a crop is failed at once, which frees the slot for the
// next one.
void CameraProcessingPipeline::startProcessing(const FrameRef& frame, std::optional<QRectF> faceRect)
{
    frame->setState(State::processing, Flags::started);
    std::optional<float> ratio;
    const auto decided = computeCrop(QSizeF(frame->size), faceRect, frame->originalImage, faceRect ? &ratio : nullptr);
    frame->faceToFrameRatio = ratio;
    if (!decided) {
        fail(frame);
        return;
    }
    m_processingQueue->post([this, frame, crop = *decided] { this->crop(frame, crop); });
}

void CameraProcessingPipeline::crop(const FrameRef& frame, Crop crop)
{
    if (stageWillRun)
        stageWillRun("crop");
    const double s = crop.scale;
    // Maps a source x to (x - rect.x) * s, so the rectangle's top left corner lands on the
    // output's origin. Parts of the rectangle outside the source repeat its edge pixels.
    const cv::Matx23d transform(s, 0, -crop.rect.x() * s, 0, s, -crop.rect.y() * s);
    cv::warpAffine(frame->originalImage, frame->croppedFrame, transform, frame->croppedFrame.size(), cv::INTER_LANCZOS4,
        cv::BORDER_REPLICATE);
    frame->cropRect = crop.rect;
    frame->addFlag(Flags::cropped);

    // Blur and segmentation are posted before depth starts, because estimateDepth can hold this
    // thread for a whole model run.
    m_blurQueue->post([this, frame] { blur(frame); });
    if (!useDepthForSegmentation) {
        cv::Mat copy = frame->croppedFrame.clone();
        m_segmentationQueue->post([this, frame, copy] { segmentPerson(frame, copy); });
    }
    estimateDepth(frame);
}

platform::Result<cv::Mat> CameraProcessingPipeline::runImageModel(platform::ml::InferenceSession& session,
    const platform::ml::ModelManifest& manifest, const cv::Mat& bgra, const char* output)
{
    // Wraps the crop's pixels without copying, so the matrix must outlive the image. On a
    // little-endian machine Format_ARGB32 is stored as B, G, R, A, which matches the matrix.
    const QImage image(bgra.data, bgra.cols, bgra.rows, int(bgra.step), QImage::Format_ARGB32);
    auto input = platform::ml::inputFeatureValue(session, manifest, "image", image);
    if (!input)
        return input.error();
    const platform::ml::TensorDesc* outDesc = nullptr;
    for (const auto& desc : session.outputs()) {
        if (desc.name == output)
            outDesc = &desc;
    }
    if (!outDesc || outDesc->shape.size() < 2)
        return platform::Error { "CameraProcessingPipeline", 2,
            QStringLiteral("No image output named %1").arg(output) };
    // Height and width are the last two dimensions, whatever comes before them. A dimension of
    // zero or less has no fixed value and takes the input's size.
    const int64_t outH = outDesc->shape[outDesc->shape.size() - 2];
    const int64_t outW = outDesc->shape.back();
    const int64_t inH = int64_t(m_outputSize.height()), inW = int64_t(m_outputSize.width());
    const int64_t height = outH > 0 ? outH : inH, width = outW > 0 ? outW : inW;
    std::vector<float>& in = input.value();
    std::vector<float> out(size_t(height * width));
    const platform::ml::Tensor inputs[] = { { "image", in, { 1, 3, inH, inW } } };
    platform::ml::Tensor outputs[] = { { output, out, { 1, 1, height, width } } };
    auto ran = session.run(inputs, outputs);
    if (!ran)
        return ran.error();
    // This matrix only wraps the local vector, so the result has to be a resized or cloned copy.
    // Resizing to the crop's size lines the map up with the crop pixel for pixel.
    cv::Mat values(int(height), int(width), CV_32F, out.data());
    cv::Mat result;
    if (values.size() != bgra.size())
        cv::resize(values, result, bgra.size(), 0, 0, cv::INTER_LINEAR);
    else
        result = values.clone();
    return result;
}

void CameraProcessingPipeline::estimateDepth(const FrameRef& frame)
{
    if (reusesDepth) {
        cv::Mat latest;
        {
            std::lock_guard guard(m_depthLock);
            // Copies only the matrix header, so the lock is held briefly. The pixels stay as they
            // are because a refresh replaces the stored matrix and does not write into it.
            latest = m_latestDepth;
        }
        if (!latest.empty()) {
            // The exchange lets one refresh be queued or running at a time; frames that come
            // meanwhile use the stored map. The refresh gets its own copy of the crop.
            if (!m_depthRefreshing.exchange(true)) {
                cv::Mat crop = frame->croppedFrame.clone();
                auto alive = m_alive.token();
                m_depthQueue->post([this, alive, crop] {
                    if (!alive.expired())
                        refreshDepth(crop);
                });
            }
            depthReady(frame, latest);
            return;
        }
        // The first frame waits for its own map.
    }
    if (stageWillRun)
        stageWillRun("depth");
    auto depth = computeDepth(frame->croppedFrame);
    if (!depth) {
        fail(frame);
        return;
    }
    if (reusesDepth) {
        std::lock_guard guard(m_depthLock);
        // Cloned because computeDepth goes on writing into the two maps it returns.
        if (m_latestDepth.empty())
            m_latestDepth = depth.value().clone();
    }
    depthReady(frame, depth.value());
}

void CameraProcessingPipeline::refreshDepth(cv::Mat crop)
{
    // Runs on the depth queue. With reuse on, that queue gets work only after the first map is
    // stored, so computeDepth is not running on the processing queue at the same time.
    if (stageWillRun)
        stageWillRun("depth");
    auto depth = computeDepth(crop);
    if (depth) {
        // A copy: the map a frame holds never changes under it.
        std::lock_guard guard(m_depthLock);
        m_latestDepth = depth.value().clone();
    }
    // Cleared after a failure too, so that a later frame can try again; until then the older map
    // stays in use.
    m_depthRefreshing = false;
}

platform::Result<cv::Mat> CameraProcessingPipeline::computeDepth(const cv::Mat& crop)
{
    auto depth = runImageModel(*m_depthModel, m_depthManifest, crop, "depth");
    if (!depth)
        return depth.error();
    cv::Mat values = depth.value();
    // Depth in [0, 1] so that the mask threshold keeps its meaning: the manifest's range, else
    // this map's own range.
    double lo = 0, hi = 1;
    if (m_depthManifest.minmax) {
        lo = m_depthManifest.minmax->first;
        hi = m_depthManifest.minmax->second;
    } else {
        cv::minMaxLoc(values, &lo, &hi);
    }
    // A flat map has no range; dividing by 1 instead avoids a division by zero. Otherwise, with a
    // range of 2 to 10, a value of 4 becomes 0.25.
    const double range = hi - lo > 1e-12 ? hi - lo : 1.0;
    values.convertTo(values, CV_32F, 1.0 / range, -lo / range);
    // Values outside the manifest's range would leave [0, 1]: in a range of 2 to 10, a 12 becomes
    // 1.25 and is cut to 1.
    cv::min(cv::max(values, 0.0), 1.0, values);

    // The first map is copied; later ones are blended with the previous (weights 1 and 0) into
    // the other of the two maps.
    const int i = m_depthSmoothedTextureIdx;
    if (m_depthSmoothedTextures[i].empty()) {
        m_depthSmoothedTextures[0] = values.clone();
        return m_depthSmoothedTextures[0];
    }
    const int next = (i + 1) % 2;
    cv::addWeighted(values, 1.0, m_depthSmoothedTextures[i], 0.0, 0.0, m_depthSmoothedTextures[next]);
    m_depthSmoothedTextureIdx = next;
    // The returned matrix shares its pixels with the stored map, which is written again two maps
    // later.
    return m_depthSmoothedTextures[next];
}

void CameraProcessingPipeline::depthReady(const FrameRef& frame, const cv::Mat& depth)
{
    frame->depth = depth;
    frame->depthTexure = depth;
    // With depth segmentation the mask is made from this map straight away on the same thread, and
    // completion is checked after that.
    frame->addFlag(Flags::depthReady);
    if (useDepthForSegmentation)
        segmentByDepth(frame);
    else
        checkFrameCompletion(frame);
}

void CameraProcessingPipeline::segmentByDepth(const FrameRef& frame)
{
    if (frame->depthTexure.empty()) {
        fail(frame);
        return;
    }
    // The comparison is strict: at the default threshold of 0.425 a depth of 0.5 gives 1, while
    // 0.425 itself gives 0. Larger values therefore count as the person.
    cv::threshold(
        frame->depthTexure, frame->segmentationMaskTexture, avatarSegmentationDepthThreshold, 1.0, cv::THRESH_BINARY);
    frame->addFlag(Flags::segmented);
    checkFrameCompletion(frame);
}

void CameraProcessingPipeline::blur(const FrameRef& frame)
{
    if (stageWillRun)
        stageWillRun("blur");
    // An 11 x 11 tent: weights 1..6..1 over 36 in each direction.
    static const cv::Mat tent = [] {
        // Built once, on first use. The weights add up to 36 / 36, so an even area keeps its
        // brightness.
        cv::Mat k(1, 11, CV_32F);
        for (int i = 0; i < 11; ++i)
            k.at<float>(i) = float(6 - std::abs(i - 5)) / 36.0f;
        return k;
    }();
    // The result goes to a new matrix because the depth stage may be reading the cropped frame at
    // the same time.
    cv::Mat blurred;
    cv::sepFilter2D(frame->croppedFrame, blurred, -1, tent, tent, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    frame->blurredTexture = blurred;
    frame->addFlag(Flags::blurred);
    checkFrameCompletion(frame);
}

void CameraProcessingPipeline::segmentPerson(const FrameRef& frame, cv::Mat crop)
{
    if (stageWillRun)
        stageWillRun("segmentation");
    // Failing here frees the slot; the frame would otherwise wait for a mask that never comes.
    if (!m_segmentationModel) {
        fail(frame);
        return;
    }
    auto mask = runImageModel(*m_segmentationModel, m_segmentationManifest, crop, "mask");
    if (!mask) {
        std::fprintf(stdout, "Error segmenting image: %s\n", qPrintable(mask.error().description()));
        fail(frame);
        return;
    }
    cv::Mat bytes;
    // Done in two steps: the scores become 0 or 255 as floats, then bytes. A score of exactly 0.5
    // becomes 0.
    cv::threshold(mask.value(), bytes, 0.5, 255.0, cv::THRESH_BINARY);
    bytes.convertTo(frame->segmentationMask, CV_8U);
    frame->addFlag(Flags::segmented);
    checkFrameCompletion(frame);
}

void CameraProcessingPipeline::fail(const FrameRef& frame)
{
    finishProcessing(frame, false);
}

// Completion is judged on the frame that reported, so a late stage of a finished frame cannot
// finish the next one.
void CameraProcessingPipeline::checkFrameCompletion(const FrameRef& frame)
{
    switch (frame->state()) {
    case State::processed:
        finishProcessing(frame, true);
        break;
    case State::failed:
    case State::cancelled:
        finishProcessing(frame, false);
        break;
    // Other stages of this frame are still to report; the last of them will complete it.
    default:
        break;
    }
}

void CameraProcessingPipeline::finishProcessing(const FrameRef& frame, bool success)
{
    {
        std::lock_guard guard(m_currentLock);
        // Only the frame in flight frees the slot, and only once.
        if (m_currentFrame != frame)
            return;
        // Freed before delivery, so the next buffer can enter while this frame waits for the main
        // thread.
        m_currentFrame.reset();
    }
    if (!success) {
        frame->setState(State::failed);
        return;
    }
    auto alive = m_alive.token();
    platform::postToMain([this, alive, frame] {
        if (alive.expired())
            return;
        if (auto* target = m_delegate.load())
            target->didProcessFrame(frame);
    });
}

void CameraProcessingPipeline::cancelCurrentFrame()
{
    FrameRef current;
    {
        std::lock_guard guard(m_currentLock);
        current = m_currentFrame;
    }
    // The slot stays taken here. It is freed when a stage reports and finds the frame cancelled,
    // and until then new buffers are dropped.
    if (current)
        current->setState(State::cancelled);
}

} // namespace kalvo
