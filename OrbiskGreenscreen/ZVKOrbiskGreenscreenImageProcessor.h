#pragma once

#include "OrbiskCorvex/core/processors/ZVKSegmentationImageProcessor.h"
#include "OrbiskGreenscreen/GSExport.h"
#include "OrbiskGreenscreen/RowStripes.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

class MaskHardEdges;
class ThresholdCIFilter;
class ZVKOrbiskGreenScreenSegmentation;

namespace platform::ml {
enum class Precision;
} // namespace platform::ml

// A person mask without a green screen: the segmentation model's small mask, brought to the
// frame's size along the frame's own edges, with soft edges (eroded, edge-preserving) or hard ones
// (thresholded, then anti-aliased along the outline). Masks are BGRA with all four channels equal, so a
// mask is its own alpha. One frame at a time per instance; post-processing is serialised.
class GS_EXPORT ZVKOrbiskGreenscreenImageProcessor : public ZVKSegmentationImageProcessor {
public:
    static constexpr const char* kModelName = "OrbiskGreenscreen";

    // With the model "OrbiskGreenscreen" from the application's model folders; nothing when it is
    // missing or cannot be loaded.
    static std::shared_ptr<ZVKOrbiskGreenscreenImageProcessor> create();
    static std::shared_ptr<ZVKOrbiskGreenscreenImageProcessor> createWithModelURL(const std::filesystem::path& model);
    // On a forced route (Fp32 or Int8), never calibrated: for comparing the routes.
    static std::shared_ptr<ZVKOrbiskGreenscreenImageProcessor> createWithModelURL(
        const std::filesystem::path& model, platform::ml::Precision precision);
    ~ZVKOrbiskGreenscreenImageProcessor() override;

    // The last threshold set; nothing until one is. A new value goes to the hard-edge filter and
    // tells the delegate; an equal one changes nothing.
    std::optional<double> threshold() const;
    void setThreshold(std::optional<double> threshold);
    void setThreshold(double threshold) override { setThreshold(std::optional<double>(threshold)); }
    // The hard-edge filter's threshold (0.5 until one is set).
    float getThreshold() const;

    // On after creation; the next post-processing uses the new value.
    bool hardEdgesEnabled() const { return m_hardEdgesEnabled; }
    void setHardEdgesEnabled(bool enabled) override { m_hardEdgesEnabled = enabled; }

    // The frame's mask: post-processed to the frame's size, or the model's size widened to BGRA.
    // Nothing when the model gives no mask.
    PixelBufferRef processPixelBuffer(platform::PixelBuffer* frame, bool usePostprocessing) override;
    using ZVKImageProcessor::processPixelBuffer;
    // The mask (one component, or BGRA with equal channels) at the frame's size with its edges
    // treated; the given mask itself when that fails. With soft edges the given mask is eroded in
    // place: a caller that needs it unchanged passes a copy.
    PixelBufferRef postprocessMaskBuffer(platform::PixelBuffer* mask, platform::PixelBuffer* frame) override;

    // Waits until the int8 calibration the model's first frames started has ended (at once when
    // none runs): its worker must not outlive what it runs on, the process's libraries among them.
    void waitForCalibration();

private:
    ZVKOrbiskGreenscreenImageProcessor();
    PixelBufferRef createARGBPixelBufferFromPlanar(platform::PixelBuffer* mask);
    PixelBufferRef createDstPixelBuffer(int width, int height);
    bool performMinPlanar8(platform::PixelBuffer* mask);
    // postprocessMaskBuffer with its passes on the threads `stripes` gives.
    PixelBufferRef postprocess(platform::PixelBuffer* mask, platform::PixelBuffer* frame, const RowStripes& stripes);
    // The mask at the frame's size; with a threshold, thresholded and smoothed along its outline.
    PixelBufferRef upscale(platform::PixelBuffer* mask, platform::PixelBuffer* frame, std::optional<float> threshold,
        const RowStripes& stripes);
    void cleanupUpscaleProcessing();

    std::shared_ptr<ZVKOrbiskGreenScreenSegmentation> m_segmentationProcessor;
    std::shared_ptr<ZVKPixelBufferPool> m_internalUpscalePixelBufferPool;
    platform::Size m_internalUpscalePixelBufferPoolOutputSize;
    std::mutex m_bufferLock;
    // Post-processing scratch kept between frames (under the buffer lock).
    struct Scratch;
    std::unique_ptr<Scratch> m_scratch;
    std::unique_ptr<MaskHardEdges> m_hardEdges; // under the buffer lock
    std::unique_ptr<ThresholdCIFilter> m_thresholdFilter;
    std::atomic<bool> m_hardEdgesEnabled { true };
    mutable std::mutex m_thresholdLock;
    std::optional<double> m_threshold;
};
