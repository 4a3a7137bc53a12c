#pragma once

#include "KalvoCompanion/display3d/depth/PersonFrame.h"
#include "platform/core/Error.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/SerialQueue.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <QRectF>
#include <QSizeF>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kalvo {

class CameraProcessingPipelineDelegate {
public:
    virtual ~CameraProcessingPipelineDelegate() = default;
    // A finished frame, on the main thread.
    virtual void didProcessFrame(const std::shared_ptr<PersonFrame>& frame) = 0;
};

// Turns a flat frame of a person into what the holographic scene draws: a crop at the model's
// processing size, a depth map, a person mask and a blurred copy. One frame at a time: frames
// offered while one is in flight are dropped. The crop runs first; blur, depth (then its mask)
// and, without depth segmentation, the person segmentation then run in parallel on their own
// threads; finished frames reach the delegate on the main thread.
class CameraProcessingPipeline {
public:
    static constexpr const char* depthModelName = "DepthAnythingV2SmallF16";
    // The person segmentation model, used when useDepthForSegmentation is off.
    static constexpr const char* segmentationModelName = "PersonSegmentation";

    // Loads the depth model (required) and the segmentation model (optional: without it frames
    // on that path fail) from the store.
    static platform::Result<std::unique_ptr<CameraProcessingPipeline>> make(const platform::ml::ModelStore& store);
    ~CameraProcessingPipeline();

    // An avatar frame with the avatar's face rectangle, normalised to the frame's size.
    void process(const platform::PixelBufferRef& buffer, std::optional<QRectF> faceRect);
    // A call frame: no face rectangle.
    void process(const platform::PixelBufferRef& buffer);
    // Marks the frame in flight cancelled; its running stages finish, it is never delivered.
    void cancelCurrentFrame();

    // Not owned; main thread only. Read when a finished frame is delivered.
    void setDelegate(CameraProcessingPipelineDelegate* delegate) { m_delegate = delegate; }
    CameraProcessingPipelineDelegate* delegate() const { return m_delegate; }

    QSizeF outputSize() const { return m_outputSize; }
    bool isBusy() const;

    // The crop of one frame in source pixels and the scale to the processing size. Updates the
    // smoothed rectangle and the scale factor; nothing when face detection finds no face.
    struct Crop {
        QRectF rect;
        double scale = 1;
    };
    std::optional<Crop> computeCrop(QSizeF source, std::optional<QRectF> faceRect, const cv::Mat& image,
        std::optional<float>* faceToFrameRatio = nullptr);

    // Configuration, set before the first frame.
    bool useFaceDetect = false;
    bool useDepthForSegmentation = true;
    float avatarSegmentationDepthThreshold = 0.425f;
    // Depth reuse: after the first map, a frame takes the newest finished depth map at once and
    // the model refreshes it on its own thread from the latest crop, so a slow model lowers only
    // the relief's rate, not the frame rate. Off: each frame waits for its own depth.
    bool reusesDepth = false;
    double cropSmoothFactor = 0.85;
    double heightCropRatio = 0.8;
    // Finds a face in a BGRA frame (pixel rectangle, origin top left); none: no face.
    std::function<std::optional<QRectF>(const cv::Mat&)> detectFaceRect;
    // Called on a stage's thread as the stage begins ("crop", "blur", "depth", "segmentation").
    std::function<void(const char* stage)> stageWillRun;

    QRectF smoothedCropRect;
    double cropScaleFactor = 1;
    std::optional<QRectF> lastDetectedFaceRect;

private:
    CameraProcessingPipeline() = default;

    void intake(const platform::PixelBufferRef& buffer, std::optional<QRectF> faceRect);
    void startProcessing(const std::shared_ptr<PersonFrame>& frame, std::optional<QRectF> faceRect);
    void crop(const std::shared_ptr<PersonFrame>& frame, Crop crop);
    void blur(const std::shared_ptr<PersonFrame>& frame);
    void estimateDepth(const std::shared_ptr<PersonFrame>& frame);
    // The model's map of a crop, in [0, 1], smoothed with the previous one.
    platform::Result<cv::Mat> computeDepth(const cv::Mat& crop);
    void depthReady(const std::shared_ptr<PersonFrame>& frame, const cv::Mat& depth);
    void refreshDepth(cv::Mat crop);
    void segmentByDepth(const std::shared_ptr<PersonFrame>& frame);
    void segmentPerson(const std::shared_ptr<PersonFrame>& frame, cv::Mat crop);
    void checkFrameCompletion(const std::shared_ptr<PersonFrame>& frame);
    void finishProcessing(const std::shared_ptr<PersonFrame>& frame, bool success);
    void fail(const std::shared_ptr<PersonFrame>& frame);
    platform::Result<cv::Mat> runImageModel(platform::ml::InferenceSession& session,
        const platform::ml::ModelManifest& manifest, const cv::Mat& bgra, const char* output);

    std::unique_ptr<platform::SerialQueue> m_processingQueue;
    std::unique_ptr<platform::SerialQueue> m_blurQueue;
    std::unique_ptr<platform::SerialQueue> m_segmentationQueue;
    std::unique_ptr<platform::SerialQueue> m_depthQueue;
    // Depth reuse: the newest finished map, and whether a refresh is running.
    std::mutex m_depthLock;
    cv::Mat m_latestDepth;
    std::atomic<bool> m_depthRefreshing { false };
    std::unique_ptr<platform::ml::InferenceSession> m_depthModel;
    platform::ml::ModelManifest m_depthManifest;
    std::unique_ptr<platform::ml::InferenceSession> m_segmentationModel;
    platform::ml::ModelManifest m_segmentationManifest;
    QSizeF m_outputSize;

    mutable std::mutex m_currentLock;
    std::shared_ptr<PersonFrame> m_currentFrame;
    std::atomic<CameraProcessingPipelineDelegate*> m_delegate { nullptr };
    // The two depth maps used in turn; the latest is at the index.
    std::array<cv::Mat, 2> m_depthSmoothedTextures;
    int m_depthSmoothedTextureIdx = 0;
    // Lets posted work see that the pipeline is gone.
    platform::LifetimeGuard m_alive;
    platform::Logger m_logger { "CameraProcessingPipeline" };
};

} // namespace kalvo
