#pragma once

#include "platform/ml/InferenceSession.h"
#include "platform/ml/OnnxModel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {

// The fast backend: the ONNX graph lowered to an XNNPACK subgraph in NHWC float32.
class XnnpackSession {
public:
    // Error code of a graph the lowering does not take (the caller may fall back).
    static constexpr int64_t unsupportedGraph = 10;

    // Error code of an int8 session whose manifest lacks a value's activation scale.
    static constexpr int64_t missingScales = 11;
    // Error code of an int8 session over weights holding NaN or infinity.
    static constexpr int64_t nonFiniteWeights = 12;
    // The smallest int8 step of an activation, so every requantisation stays in range.
    static constexpr float minimumScale = 1e-4f;

    // Int8 precision takes its activation scales from the manifest.
    static Result<std::unique_ptr<InferenceSession>> create(
        std::shared_ptr<const OnnxModel> model, const ModelManifest& manifest, const SessionOptions& options);

    // Runs the lowered graph in float32 over each sample (the inputs of one run) and returns the
    // range of every value it computes, keyed by the names int8 sessions look up.
    static Result<std::map<std::string, std::pair<float, float>>> calibrate(std::shared_ptr<const OnnxModel> model,
        const std::vector<std::vector<Tensor>>& samples, const SessionOptions& options);
};

} // namespace platform::ml
