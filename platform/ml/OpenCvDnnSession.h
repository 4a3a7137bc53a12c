#pragma once

#include "platform/ml/InferenceSession.h"
#include "platform/ml/OnnxModel.h"

#include <memory>

#include <opencv2/dnn.hpp>

namespace platform::ml {

// The reference backend: OpenCV DNN over the ONNX file, on the CPU, any batch. OpenCV's thread
// count is process-wide; the first session sets it.
class OpenCvDnnSession final : public InferenceSession {
public:
    static Result<std::unique_ptr<InferenceSession>> create(
        std::shared_ptr<const OnnxModel> model, const SessionOptions& options);

    const std::vector<TensorDesc>& inputs() const override { return m_model->inputs(); }
    const std::vector<TensorDesc>& outputs() const override { return m_model->outputs(); }
    Result<void> run(std::span<const Tensor> in, std::span<Tensor> out) override;
    std::string_view backendName() const override { return "OpenCV DNN"; }
    // Runs zeros shaped as `inputShapes` (one per input, in order) and returns the output shapes.
    Result<std::vector<std::vector<int64_t>>> outputShapes(
        const std::vector<std::vector<int64_t>>& inputShapes) override;

private:
    OpenCvDnnSession(std::shared_ptr<const OnnxModel> model, cv::dnn::Net net);
    // OpenCV's shape inference for inputs of these shapes: refuses a layer output above
    // OnnxModelCheck::maxElements before forward() allocates it. Throws what OpenCV throws.
    Result<void> checkLayerSizes(const std::vector<cv::dnn::MatShape>& inputShapes);

    std::shared_ptr<const OnnxModel> m_model;
    cv::dnn::Net m_net;
    std::vector<cv::String> m_outputNames;
    std::vector<cv::Mat> m_results;
    std::vector<cv::dnn::MatShape> m_checkedShapes;
};

// Threads for a session: the option, or the cores this process may run on, at most 8.
int sessionThreads(const SessionOptions& options);

// Checks `in` and `out` against the model's descriptions: every name once, 4 or fewer dims,
// data sizes matching shapes, one batch for all; returns the batch.
Result<int64_t> checkTensors(const std::vector<TensorDesc>& inputs, const std::vector<TensorDesc>& outputs,
    std::span<const Tensor> in, std::span<const Tensor> out);
// checkTensors for a run of `session`, and the batch at most `maxBatch` (else an error of `domain`).
Result<int64_t> checkBatch(const InferenceSession& session, std::span<const Tensor> in, std::span<Tensor> out,
    int maxBatch, const char* domain);

} // namespace platform::ml
