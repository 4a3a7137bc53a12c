#pragma once

#include "platform/core/Error.h"
#include "platform/ml/ModelFile.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

// Tensors are NCHW float32; dimension 0 is the batch. A declared dimension of -1 is free.
struct TensorDesc {
    std::string name;
    std::vector<int64_t> shape;
};

struct Tensor {
    std::string_view name;
    std::span<float> data;
    std::array<int64_t, 4> shape;
};

// Auto runs a model the lowering takes on the faster of XNNPACK and oneDNN for its precision on this
// processor (see DnnlSession::preferredFor), any other on OpenCV DNN.
enum class Backend { Auto, OpenCvDnn, Xnnpack, OneDnn };
// Auto: int8 when the model's manifest holds activation ranges or scales (a calibration wrote them
// only after the int8 output matched fp32's closely enough), else fp32.
enum class Precision { Auto, Fp32, Int8 };

struct SessionOptions {
    Backend backend = Backend::Auto;
    Precision precision = Precision::Auto;
    int threads = 0; // 0: the cores this process may run on, at most 8
    // Above 1, XNNPACK runs the frames of a batch side by side, one single-threaded runtime per
    // thread (each with its own packed weights), rather than each frame across all threads.
    int maxBatch = 1;
};

// The cores this process may run on (its CPU affinity), no more than its control groups' CPU quota
// gives it time for, at least 1.
int availableCores();

// Runs one model. Used from one thread at a time; owns its thread pool.
class InferenceSession {
public:
    virtual ~InferenceSession() = default;
    virtual const std::vector<TensorDesc>& inputs() const = 0;
    virtual const std::vector<TensorDesc>& outputs() const = 0;
    // Every input and output named by the model must be given, with the same batch (dim 0).
    virtual Result<void> run(std::span<const Tensor> in, std::span<Tensor> out) = 0;
    virtual std::string_view backendName() const = 0;
    // The output shapes (one per output, in order) for inputs shaped as `inputShapes` (one per
    // input, in order), for models whose spatial sizes are free. Backends that compile fixed
    // shapes do not answer.
    virtual Result<std::vector<std::vector<int64_t>>> outputShapes(
        const std::vector<std::vector<int64_t>>& inputShapes);
    // Another session of the same model in the same precision, with the threads and batch of
    // `options`, that shares this one's weights rather than reading and preparing them again.
    // Backends that cannot share them do not answer.
    virtual Result<std::unique_ptr<InferenceSession>> sibling(const SessionOptions& options);
    // Runs `task` once on each thread a run of this session computes on (the caller's, index 0,
    // and those of its pool), all at the same time. Call it from the thread that runs the session.
    // A session without a pool of its own runs it on the caller alone.
    virtual void onEachThread(const std::function<void(size_t index)>& task) { task(0); }
};

// Loads the model with the backend the options ask for. Auto tries the XNNPACK lowering and falls
// back to OpenCV DNN for the whole model when the lowering refuses it. The model's inputs and
// outputs are checked against its manifest and its contract, and one dry run proves the output
// shapes, so a model that does not fit is refused here, not at its first frame. A damaged or
// hostile file (see OnnxModelCheck) is refused with its name and the reason; open never throws.
// Precision::Int8 runs on XNNPACK with the manifest's "activation_scales"; without a scale for
// every value it needs, the model runs in fp32 and the log says why.
Result<std::unique_ptr<InferenceSession>> open(const ModelFile& model, const SessionOptions& options);

// The precision `open` runs the model in for these options: Auto becomes int8 on a backend that
// can run it when the manifest has activation ranges or scales, else fp32.
Precision effectivePrecision(const SessionOptions& options, const ModelManifest& manifest);

// The [min, max] range of every value the XNNPACK lowering of the model computes, over fp32 runs
// of `samples` (each the inputs of one run): the int8 ranges a manifest's "activation_scales" holds.
Result<std::map<std::string, std::pair<float, float>>> calibrateActivationRanges(
    const ModelFile& model, const std::vector<std::vector<Tensor>>& samples, const SessionOptions& options = {});

// PSNR in dB of `test` against `reference` for values spanning `peak`; infinite when they are
// equal, 0 when the sizes differ or a value is not finite.
double peakSignalToNoiseRatio(std::span<const float> reference, std::span<const float> test, double peak = 1.0);

} // namespace platform::ml
