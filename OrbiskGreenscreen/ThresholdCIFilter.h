#pragma once

#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"
#include "OrbiskGreenscreen/GSExport.h"

#include <memory>
#include <mutex>
#include <optional>

class GSMaskPass;

// The hard edge of a mask: each channel becomes 1.0 at or above the threshold and 0.0 below it.
// The image and the output are textures of the video-processing queue, where `outputImage` runs;
// the threshold may be set from any thread.
class GS_EXPORT ThresholdCIFilter {
public:
    static constexpr float kDefaultThreshold = 0.5f;

    ThresholdCIFilter();
    ~ThresholdCIFilter();
    ThresholdCIFilter(const ThresholdCIFilter&) = delete;
    ThresholdCIFilter& operator=(const ThresholdCIFilter&) = delete;

    // No image, and the default threshold.
    void setDefaults();

    ZVKTextureRef inputImage() const;
    void setInputImage(ZVKTextureRef image);
    std::optional<float> inputThreshold() const;
    void setInputThreshold(std::optional<float> threshold);

    // The filtered image, valid until the next call; null without an image of some size or
    // without a threshold.
    ZVKTextureRef outputImage();

private:
    mutable std::mutex m_lock;
    ZVKTextureRef m_inputImage;
    std::optional<float> m_inputThreshold;
    std::unique_ptr<GSMaskPass> m_pass;
};
