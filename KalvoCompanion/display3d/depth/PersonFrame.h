#pragma once

#include "platform/core/PixelBuffer.h"

#include <QRectF>
#include <QSize>
#include <QUuid>

#include <cstdint>
#include <mutex>
#include <optional>

#include <opencv2/core.hpp>

namespace kalvo {

struct FrameDepthStats {
    float globalMax = 1.0f;
    float globalMin = 0.0f;
    float faceRectMax = 1.0f;
    float faceRectMin = 0.0f;
    float bgThreshold = 0.5f;
};

// One video frame of a person on its way through the camera processing. Images are CPU
// matrices: crop and blur BGRA (8UC4) at the processing size, depth and masks one float channel.
class PersonFrame {
public:
    enum class CameraFrameState { inited, processing, processed, failed, cancelled };
    // Stage flags of the processing state.
    struct ProcessingState {
        static constexpr std::uint32_t started = 1;
        static constexpr std::uint32_t cropped = 2;
        static constexpr std::uint32_t depthReady = 4;
        static constexpr std::uint32_t blurred = 8;
        static constexpr std::uint32_t segmented = 16;
        static constexpr std::uint32_t complete = 31;
    };

    const QUuid uuid = QUuid::createUuid();
    platform::PixelBufferRef originalFrame;
    cv::Mat originalImage; // BGRA over (or converted from) the pixel buffer
    QSize size;
    cv::Mat croppedFrame;
    cv::Mat depth; // the model's output at the processing size
    cv::Mat depthTexure; // the smoothed depth the scene displaces with
    FrameDepthStats depthStats;
    cv::Mat segmentationMask; // 8-bit person mask from the segmentation model
    cv::Mat segmentationMaskTexture; // 0/1 floats
    cv::Mat blurredTexture;
    std::optional<QRectF> cropRect;
    std::optional<QRectF> faceRect;
    std::optional<float> faceToFrameRatio;

    CameraFrameState state() const;
    std::uint32_t flags() const;
    // No effect once the frame has failed or was cancelled.
    void setState(CameraFrameState state, std::uint32_t flags = 0);
    // One locked step: processing gains the flag, and becomes processed with all five.
    void addFlag(std::uint32_t flag);

private:
    mutable std::mutex lock;
    CameraFrameState _state = CameraFrameState::inited;
    std::uint32_t _flags = 0;
};

} // namespace kalvo
