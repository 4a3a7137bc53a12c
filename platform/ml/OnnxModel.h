#pragma once

#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"

#include <memory>
#include <string>
#include <vector>

namespace onnx {
class ModelProto;
}

namespace platform::ml {

// A parsed ONNX model: its graph and the inputs and outputs it declares (initialisers are not
// inputs). Symbolic or missing dimensions read as -1.
class OnnxModel {
public:
    static Result<std::shared_ptr<const OnnxModel>> read(const ModelFile& file);

    const onnx::ModelProto& proto() const { return *m_proto; }
    const std::vector<TensorDesc>& inputs() const { return m_inputs; }
    const std::vector<TensorDesc>& outputs() const { return m_outputs; }
    // The serialised bytes, as read.
    const std::string& bytes() const { return m_bytes; }
    const std::string& fileName() const { return m_fileName; }

    ~OnnxModel();

private:
    OnnxModel() = default;
    std::unique_ptr<onnx::ModelProto> m_proto;
    std::vector<TensorDesc> m_inputs;
    std::vector<TensorDesc> m_outputs;
    std::string m_bytes;
    std::string m_fileName;
};

std::string shapeText(const std::vector<int64_t>& shape);

} // namespace platform::ml
