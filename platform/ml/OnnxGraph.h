#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace platform::ml {

// Read access to an ONNX graph for the rewrites and the lowering: float initialisers, node
// attributes, producers and consumers of each value.
class OnnxGraph {
public:
    explicit OnnxGraph(onnx::GraphProto& graph);

    onnx::GraphProto& graph() { return m_graph; }
    // A float initialiser's values and dims, or nothing.
    const onnx::TensorProto* initialiser(const std::string& name) const;
    static std::vector<float> floats(const onnx::TensorProto& tensor);
    static void setFloats(onnx::TensorProto& tensor, const std::vector<float>& values);

    static std::optional<int64_t> intAttribute(const onnx::NodeProto& node, const std::string& name);
    static std::optional<float> floatAttribute(const onnx::NodeProto& node, const std::string& name);
    static std::vector<int64_t> intsAttribute(const onnx::NodeProto& node, const std::string& name);
    static std::optional<std::string> stringAttribute(const onnx::NodeProto& node, const std::string& name);

    // Nodes (indices into graph().node()) reading the value.
    std::vector<int> consumers(const std::string& value) const;
    bool isGraphOutput(const std::string& value) const;
    // Rebuilds the producer/consumer tables after nodes changed.
    void reindex();

    // BatchNormalization right after a Conv or ConvTranspose that feeds nothing else is folded
    // into that convolution's weights and bias (OpenCV 4.6 fuses it wrongly after ConvTranspose).
    void foldBatchNorms();

private:
    onnx::GraphProto& m_graph;
    std::map<std::string, int> m_initialisers;
    std::map<std::string, std::vector<int>> m_consumers;
};

} // namespace platform::ml
