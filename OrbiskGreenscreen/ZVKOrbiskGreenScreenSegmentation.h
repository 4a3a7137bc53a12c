#pragma once

#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskGreenscreen/GSExport.h"
#include "platform/core/geometry/Geometry.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AreaScaler;
class SegmentationCalibration;

namespace platform::ml {
class InferenceSession;
struct ImageConstraint;
enum class Precision;
} // namespace platform::ml

// Runs the person segmentation model on a camera frame: the frame scaled to the model's input,
// the model's mask back as one 8-bit component per pixel (higher for the person). One prediction
// at a time per instance (the scratch memory and the pool are shared by calls).
// A model that runs on XNNPACK without int8 ranges in its manifest is calibrated at its first use
// (SegmentationCalibration): fp32 until then, int8 from the first frame after a passing check.
class GS_EXPORT ZVKOrbiskGreenScreenSegmentation {
public:
    static constexpr const char* kErrorDomain = "ZVKOrbiskGreenScreenSegmentationErrorDomain";
    enum ErrorCode : std::int64_t { kErrorInputFeature = 1, kErrorPrediction = 2 };

    // Nothing when the model cannot be loaded or its input has no fixed image size (no pool).
    static std::shared_ptr<ZVKOrbiskGreenScreenSegmentation> initWithModelURL(const std::filesystem::path& model);
    // The same on a forced route: Fp32 or Int8 (Auto is the default above). A forced route is
    // never calibrated.
    static std::shared_ptr<ZVKOrbiskGreenScreenSegmentation> initWithModelURL(
        const std::filesystem::path& model, platform::ml::Precision precision);
    ~ZVKOrbiskGreenScreenSegmentation();

    // Width and height of the model's image input and output.
    platform::Size recommendedInputBufferSize() const { return m_inputSize; }
    platform::Size outputBufferSize() const { return m_outputSize; }
    std::uint32_t outputBufferFormat() const { return platform::PixelFormat::oneComponent8; }

    // The mask of a 32-bit BGRA frame, of the output size; nothing when the frame cannot be
    // scaled, and nothing with the failing step's error in `error` (when given) when the model
    // cannot take the frame or fails.
    PixelBufferRef runWithPixelBuffer(platform::PixelBuffer* frame, ZVKErrorRef* error = nullptr);

    // Runs `body(first, end)` over stripes of the rows [0, count), each once, on the threads the
    // model runs on (the caller's and the model's pool, still awake from the frame's run, so the
    // passes around the model do not wait for other threads nor compete with the pool's), or on
    // OpenCV's for a model without a pool. Meant for the thread that runs the model, between runs
    // (a run meanwhile waits for it).
    void onModelThreads(int count, const std::function<void(int first, int end)>& body);
    // Whether the last frame's model ran on the calling thread.
    bool ranOnThisThread() const { return m_modelThread.load() == std::this_thread::get_id(); }

    // The route the model runs on ("XNNPACK int8", "XNNPACK", "OpenCV DNN").
    std::string backendName() const;
    // Waits until a calibration the model's first frames started has ended; the frame after it
    // runs on the route it chose. At once when none is running. Frames wait for it meanwhile.
    void waitForCalibration();

private:
    ZVKOrbiskGreenScreenSegmentation();
    // A BGRA frame smaller than the input on a side, stretched to the input's size.
    PixelBufferRef createScaledPixelBuffer(platform::PixelBuffer* frame);
    // onModelThreads with the model's lock held.
    void runOnModelThreads(int count, const std::function<void(int first, int end)>& body);

    std::unique_ptr<platform::ml::InferenceSession> m_segmentationModel;
    std::unique_ptr<SegmentationCalibration> m_calibration; // while the model has no int8 ranges
    std::unique_ptr<platform::ml::ImageConstraint> m_input;
    std::shared_ptr<ZVKPixelBufferPool> m_scaledInputPixelBufferPool;
    platform::Size m_inputSize;
    platform::Size m_outputSize;
    std::unique_ptr<AreaScaler> m_scaler;
    std::vector<float> m_scaledValues; // the frame at the input size, BGRA
    std::vector<float> m_inputValues;
    std::vector<float> m_outputValues;
    std::atomic<std::thread::id> m_modelThread;
    std::mutex m_modelLock; // the model and its pool: one user at a time
};
