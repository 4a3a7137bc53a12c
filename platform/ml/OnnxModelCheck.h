#pragma once

#include "platform/core/Error.h"

#include <cstdint>
#include <optional>
#include <span>

namespace onnx {
class ModelProto;
}

namespace platform::ml {

// Refuses a model whose parts contradict each other before either backend sizes anything from
// them: tensors whose data does not fill their dims, nodes without the values their operator
// needs, convolution and pooling windows out of range, BatchNormalization parameters of another
// length than the channels, declared inputs and outputs too large to allocate. A file is outside
// input: a damaged or hostile one must fail here, never later in a backend.
class OnnxModelCheck {
public:
    // Most elements of any one tensor, and of the declared inputs and outputs together
    // (256 MiB of float32: far above any model the program runs).
    static constexpr int64_t maxElements = int64_t(1) << 26;
    // Largest stride, dilation, pad or kernel side.
    static constexpr int64_t maxWindow = int64_t(1) << 16;

    // The product of `dims`, or nothing when a dim is negative or the product passes maxElements.
    static std::optional<int64_t> elementCount(std::span<const int64_t> dims);

    // The message names what is wrong, not the file.
    static Result<void> check(const onnx::ModelProto& model);
};

} // namespace platform::ml
