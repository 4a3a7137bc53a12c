#pragma once

#include "platform/ml/ModelCalibration.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The mask step (0-255) of one of the model's output values: 0 for a value that is not a number.
inline std::uint8_t maskStep(float value)
{
    return std::isfinite(value) ? std::uint8_t(std::lround(std::clamp(value, 0.f, 1.f) * 255.f)) : 0;
}

// Gives an installed person segmentation model that came without int8 ranges its ranges at its
// first use, from the camera frames it runs on in fp32 meanwhile: one frame in kFrameSpacing is
// kept until there are kFrames; then, in the background, the ranges are measured on three in four
// of them, and the others run in int8 and fp32 and their masks are compared. Each frame also goes
// in darker and brighter (kExposures): a camera's first frames are often dark while its exposure
// settles, and a room's light changes, so the ranges must hold beyond the frames they came from.
// When the masks come close enough, the ranges are saved (the model's manifest, or the user's
// cache when that cannot be written), so later starts take the int8 route at once, and an int8
// session of the model is ready for the caller to take over. Otherwise the model stays on fp32
// and the log says why, once a process. Camera frames rather than made-up ones: the ranges are
// the user's own camera, light and room, and the check holds int8 to masks of those.
class SegmentationCalibration {
public:
    static constexpr int kFrames = 16;
    static constexpr int kFrameSpacing = 6;
    static constexpr float kExposures[] = { 0.6f, 1.0f, 1.6f };
    // The int8 masks of the held-out frames against fp32's (8-bit masks, PSNR in dB), as the
    // lip-sync calibration holds its faces.
    static constexpr double kMinimumPsnr = 30;

    // The model's image input and mask output.
    struct Shape {
        std::string input, output;
        std::int64_t width = 0, height = 0, maskWidth = 0, maskHeight = 0;
    };

    // A calibration for `model`, opened on the route named `route`: none when its manifest has
    // ranges or scales already, when it does not run on XNNPACK in fp32, or when another
    // instance of this process calibrates it or has calibrated it.
    static std::unique_ptr<SegmentationCalibration> startFor(
        const platform::ml::ModelFile& model, std::string_view route, Shape shape);
    // Stops the background work (it ends after its current step) without saving anything more.
    ~SegmentationCalibration();
    SegmentationCalibration(const SegmentationCalibration&) = delete;
    SegmentationCalibration& operator=(const SegmentationCalibration&) = delete;

    // The input values of a frame the model ran on. Called by one thread at a time.
    void offer(std::span<const float> input);
    // Once the check has passed: the model on the int8 route, for the caller to run from now on.
    std::unique_ptr<platform::ml::InferenceSession> takeSession();
    // The background work has ended (false while the frames are still coming).
    bool finished() const;
    // Waits until the background work has ended; at once when it has not started.
    void wait();

private:
    SegmentationCalibration(const platform::ml::ModelFile& model, Shape shape);
    void calibrate();
    // The frame's input as it would be with `gain` times the light (pixels clipped at white).
    std::vector<float> exposed(const std::vector<float>& input, float gain) const;
    // The PSNR of int8's masks against fp32's over `inputs`.
    platform::Result<double> maskPsnr(platform::ml::InferenceSession& fp32, platform::ml::InferenceSession& int8,
        std::vector<std::vector<float>>& inputs) const;
    void conclude(std::unique_ptr<platform::ml::InferenceSession> session);

    const platform::ml::ModelFile m_model;
    const Shape m_shape;
    std::vector<std::vector<float>> m_frames; // the offering thread's until the background work starts
    int m_seen = 0;
    std::thread m_worker;
    std::atomic<bool> m_cancelled { false };
    bool m_concluded = false; // the worker's: a result was reached, pass or fail
    mutable std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_finished = false;
    std::unique_ptr<platform::ml::InferenceSession> m_session;
};
