#pragma once

#include "platform/ml/InferenceSession.h"
#include "platform/ml/OnnxModel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {

// The fast backend: the ONNX graph lowered to an XNNPACK subgraph in NHWC float32. Its errors
// carry ConvolutionPlan's codes (unsupportedGraph, missingScales, nonFiniteWeights).
class XnnpackSession {
public:
    // Int8 precision takes its activation scales from the manifest.
    static Result<std::unique_ptr<InferenceSession>> create(
        std::shared_ptr<const OnnxModel> model, const ModelManifest& manifest, const SessionOptions& options);

    // Runs the lowered graph in float32 over each sample (the inputs of one run) and returns the
    // range of every value it computes, keyed by the names int8 sessions look up.
    static Result<std::map<std::string, std::pair<float, float>>> calibrate(std::shared_ptr<const OnnxModel> model,
        const std::vector<std::vector<Tensor>>& samples, const SessionOptions& options);
};

} // namespace platform::ml
