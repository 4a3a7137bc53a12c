#pragma once

// Checks of single ONNX nodes: their arity against the operator's schema and their window attributes.

#include "platform/core/Error.h"

#include <cstddef>
#include <optional>
#include <string>

#include <onnx/onnx_pb.h>

namespace platform::ml::onnxcheck {

// The operator and the node's name (or first output, or index) for messages.
std::string nodeText(const onnx::NodeProto& node, int index);
bool isDefaultDomain(const std::string& domain);
const onnx::AttributeProto* attributeOf(const onnx::NodeProto& node, const std::string& name);

// The node's inputs and outputs against its operator's schema, where ONNX has one.
Result<void> checkArity(const onnx::NodeProto& node, const std::string& text, int opset);
// Windows of convolutions and pools: every list fits the spatial rank and its range.
Result<void> checkWindow(const onnx::NodeProto& node, const std::string& text, std::optional<size_t> rank);

} // namespace platform::ml::onnxcheck
