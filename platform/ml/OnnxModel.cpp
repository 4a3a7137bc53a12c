/*
 * Turns a model file into a parsed, checked and folded graph with descriptions of its inputs and
 * outputs. The bytes are parsed, then checked for consistency, then rewritten by the batch norm
 * folding, and only after that are the inputs and outputs described, so the folding works on a
 * graph the check has passed. A failed step returns an Error, and the caller gets either a
 * complete const model or none.
 */
#include "platform/ml/OnnxModel.h"

#include "platform/ml/OnnxGraph.h"
#include "platform/ml/OnnxModelCheck.h"

#include <fstream>
#include <set>
#include <sstream>

#include <onnx/onnx_pb.h>

namespace platform::ml {

namespace {

// Code 1 marks a file that cannot be read or used here; the consistency check returns code 2 under
// the same domain.
Error modelError(const std::string& what)
{
    return Error { "platform.ml.OnnxModel", 1, QString::fromStdString(what) };
}

bool isFloatTensor(const onnx::ValueInfoProto& value)
{
    return value.type().has_tensor_type() && value.type().tensor_type().elem_type() == onnx::TensorProto::FLOAT;
}

TensorDesc describe(const onnx::ValueInfoProto& value)
{
    TensorDesc desc;
    desc.name = value.name();
    if (value.type().has_tensor_type() && value.type().tensor_type().has_shape()) {
        for (const auto& dim : value.type().tensor_type().shape().dim())
            desc.shape.push_back(dim.has_dim_value() && dim.dim_value() > 0 ? dim.dim_value() : -1);
    }
    return desc;
}

} // namespace

// Defined here because the header only forward-declares onnx::ModelProto, and destroying the
// unique_ptr needs the complete type.
OnnxModel::~OnnxModel() = default;

// Writes a negative dimension as N, so {-1, 3, 640, 640} gives "[N,3,640,640]" and an empty shape
// gives "[]".
std::string shapeText(const std::vector<int64_t>& shape)
{
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        text += i ? "," : "";
        text += shape[i] < 0 ? std::string("N") : std::to_string(shape[i]);
    }
    return text + "]";
}

Result<std::shared_ptr<const OnnxModel>> OnnxModel::read(const ModelFile& file)
{
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<OnnxModel> model(new OnnxModel);
    model->m_fileName = file.displayName();
    if (!file.onnxBytes.empty()) {
        model->m_bytes = file.onnxBytes;
    } else {
        std::ifstream stream(file.onnxPath, std::ios::binary);
        if (!stream)
            return modelError(file.onnxPath.string() + ": cannot be opened");
        std::stringstream buffer;
        buffer << stream.rdbuf();
        model->m_bytes = buffer.str();
    }
    model->m_proto = std::make_unique<onnx::ModelProto>();
    // Empty input parses as an empty message, so has_graph() is what refuses it.
    if (!model->m_proto->ParseFromString(model->m_bytes) || !model->m_proto->has_graph())
        return modelError(model->m_fileName + ": not an ONNX model");
    // Before anything is sized from the file's numbers.
    if (auto checked = OnnxModelCheck::check(*model->m_proto); !checked) {
        return Error { checked.error().domain, checked.error().code,
            QString::fromStdString(model->m_fileName + ": ") + checked.error().message };
    }
    // Folded here so that both backends see the folded graph.
    OnnxGraph(*model->m_proto->mutable_graph()).foldBatchNorms();
    // Replaces the bytes that were read, so that bytes() and proto() hold the same folded graph.
    model->m_bytes = model->m_proto->SerializeAsString();
    const auto& graph = model->m_proto->graph();
    std::set<std::string> initialisers;
    for (const auto& tensor : graph.initializer())
        initialisers.insert(tensor.name());
    // Sessions exchange float32 tensors only.
    for (const auto& input : graph.input()) {
        // Older ONNX files list their initialisers among the graph inputs too; a caller has
        // nothing to feed there.
        if (initialisers.count(input.name()))
            continue;
        if (!isFloatTensor(input))
            return modelError(model->m_fileName + ": input \"" + input.name() + "\" is not a float32 tensor");
        model->m_inputs.push_back(describe(input));
    }
    for (const auto& output : graph.output()) {
        if (!isFloatTensor(output))
            return modelError(model->m_fileName + ": output \"" + output.name() + "\" is not a float32 tensor");
        model->m_outputs.push_back(describe(output));
    }
    for (const auto* list : { &model->m_inputs, &model->m_outputs }) {
        for (const auto& desc : *list) {
            // A value declared without a shape also ends up here, since describe() leaves its list
            // empty.
            if (desc.shape.empty() || desc.shape.size() > 4) {
                return modelError(model->m_fileName + ": \"" + desc.name + "\" has shape " + shapeText(desc.shape)
                    + ", expected 1 to 4 dimensions");
            }
        }
    }
    return std::shared_ptr<const OnnxModel>(std::move(model));
}

} // namespace platform::ml
