#pragma once

#include "BoundingBox.h"
#include "FaceDetectionModel.h"
#include "platform/core/Error.h"
#include "platform/core/PixelBuffer.h"

#include <QSizeF>

#include <memory>
#include <vector>

namespace kalvo {

// Finds the most confident face in a frame with the S3FD network: decodes the six pyramid
// levels into candidates, suppresses overlaps, keeps the best above the score threshold, maps it
// back to frame pixels and widens it by the insets. One thread at a time.
class FaceDetect {
public:
    struct EdgeInsets {
        double top = 0;
        double left = 0;
        double bottom = 0;
        double right = 0;
    };

    // Loads the network by name; its error names the missing or broken file. The compute-unit
    // choice has no meaning on the CPU backends and is kept for callers.
    static platform::Result<std::unique_ptr<FaceDetect>> create(
        int computeUnits, float nmsIoUThreshold, float faceScoreThreshold, EdgeInsets detectedBoxInsets);
    FaceDetect(std::unique_ptr<FaceDetectionModel> model, float nmsIoUThreshold, float faceScoreThreshold,
        EdgeInsets detectedBoxInsets);

    const std::vector<QSizeF> model_input_sizes;
    float nms_iou_threshold;
    float face_score_threshold;
    EdgeInsets detected_box_insets;

    // The face in frame pixels (top-left origin) or the zero rectangle. Fails when the model
    // cannot run or gives outputs shorter than their layout.
    platform::Result<Rect> detectFace(const platform::PixelBuffer& frame);
    platform::Result<Rect> faceRect(const S3fdOutputs& outputs, double width, double height) const;
    // The frame itself when its size is a model input size, else a stretched copy at the best one.
    platform::PixelBufferRef resizedForModel(const platform::PixelBufferRef& frame, double width, double height) const;
    // The input size whose height/width ratio is nearest to the frame's (earlier wins ties).
    QSizeF bestModelInputSize(double width, double height) const;

    // Candidates of all levels whose score is above 0.05, by level, row, column.
    static platform::Result<std::vector<BoundingBox>> decodeCandidates(const S3fdOutputs& outputs);
    // BGRA or 32ARGB to the network's input planes.
    static std::vector<float> makeInputTensor(const platform::PixelBuffer& buffer);

private:
    bool isModelInputSize(double width, double height) const;

    std::unique_ptr<FaceDetectionModel> m_model;
};

} // namespace kalvo
