#pragma once

#include "platform/ml/InferenceSession.h"
#include "platform/ml/OnnxModel.h"

#include <memory>

namespace platform::ml {

// The fast backend: the ONNX graph lowered to an XNNPACK subgraph in NHWC float32.
class XnnpackSession {
public:
    // Error code of a graph the lowering does not take (the caller may fall back).
    static constexpr int64_t unsupportedGraph = 10;

    static Result<std::unique_ptr<InferenceSession>> create(
        std::shared_ptr<const OnnxModel> model, const ModelManifest& manifest, const SessionOptions& options);
};

} // namespace platform::ml
