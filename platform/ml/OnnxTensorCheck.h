#pragma once

// Checks of single ONNX tensors, readers of their values, and the error every model check reports.

#include "platform/core/Error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace platform::ml::onnxcheck {

Error invalid(const std::string& what);
std::string listText(std::span<const int64_t> values);
std::vector<int64_t> dimsOf(const onnx::TensorProto& tensor);

// Data in this file that fills the tensor's dims exactly, in the field its type uses.
Result<void> checkTensor(const onnx::TensorProto& t, const std::string& what);
Result<void> checkSparseTensor(const onnx::SparseTensorProto& sparse, const std::string& what);

// The values of a constant int64 or float tensor (checked already); nothing for other types.
std::optional<std::vector<int64_t>> int64Values(const onnx::TensorProto& t);
std::optional<std::vector<float>> floatValues(const onnx::TensorProto& t);

} // namespace platform::ml::onnxcheck
