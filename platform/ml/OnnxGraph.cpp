/*
 * Looks up tensors, attributes and readers of values in an ONNX graph that it edits in place, and
 * merges batch normalisations into the convolutions before them. The lookups go through two tables
 * of indices into the graph, built by reindex, so they hold until initialisers or nodes change and
 * reindex must run again. The graph is held by reference and must outlive this object.
 * foldBatchNorms uses the lookups to decide what can be merged, and rebuilds the tables itself.
 */
#include "platform/ml/OnnxGraph.h"

#include "platform/ml/OnnxModelCheck.h"

#include <cmath>
#include <cstring>
#include <set>

namespace platform::ml {

OnnxGraph::OnnxGraph(onnx::GraphProto& graph)
    : m_graph(graph)
{
    reindex();
}

// A node that reads a value through two inputs is listed twice, so a list of one means a single
// read. If initialisers share a name, the last one wins.
void OnnxGraph::reindex()
{
    m_initialisers.clear();
    m_consumers.clear();
    for (int i = 0; i < m_graph.initializer_size(); ++i)
        m_initialisers[m_graph.initializer(i).name()] = i;
    for (int i = 0; i < m_graph.node_size(); ++i) {
        for (const auto& input : m_graph.node(i).input())
            m_consumers[input].push_back(i);
    }
}

// Tensors of other element types give null just like missing ones. The pointer leads into the
// graph itself, not to a copy.
const onnx::TensorProto* OnnxGraph::initialiser(const std::string& name) const
{
    auto it = m_initialisers.find(name);
    if (it == m_initialisers.end())
        return nullptr;
    const auto& tensor = m_graph.initializer(it->second);
    return tensor.data_type() == onnx::TensorProto::FLOAT ? &tensor : nullptr;
}

// ONNX keeps values either as raw little-endian bytes or in the typed field. The bytes are copied
// as they stand, which needs a little-endian host.
std::vector<float> OnnxGraph::floats(const onnx::TensorProto& tensor)
{
    if (tensor.has_raw_data()) {
        std::vector<float> values(tensor.raw_data().size() / sizeof(float));
        std::memcpy(values.data(), tensor.raw_data().data(), values.size() * sizeof(float));
        return values;
    }
    return std::vector<float>(tensor.float_data().begin(), tensor.float_data().end());
}

// Clears the typed field so that the values are not stored twice. The dims and data type are left
// for the caller to set.
void OnnxGraph::setFloats(onnx::TensorProto& tensor, const std::vector<float>& values)
{
    tensor.clear_float_data();
    tensor.set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

namespace {

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name)
{
    for (const auto& a : node.attribute()) {
        if (a.name() == name)
            return &a;
    }
    return nullptr;
}

} // namespace

// An attribute of another type counts as absent, here and in the getters below, so callers supply
// the ONNX default themselves, such as 1 for group.
std::optional<int64_t> OnnxGraph::intAttribute(const onnx::NodeProto& node, const std::string& name)
{
    const auto* a = attribute(node, name);
    return a && a->type() == onnx::AttributeProto::INT ? std::optional<int64_t>(a->i()) : std::nullopt;
}

std::optional<float> OnnxGraph::floatAttribute(const onnx::NodeProto& node, const std::string& name)
{
    const auto* a = attribute(node, name);
    return a && a->type() == onnx::AttributeProto::FLOAT ? std::optional<float>(a->f()) : std::nullopt;
}

std::vector<int64_t> OnnxGraph::intsAttribute(const onnx::NodeProto& node, const std::string& name)
{
    const auto* a = attribute(node, name);
    if (!a || a->type() != onnx::AttributeProto::INTS)
        return {};
    return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

std::optional<std::string> OnnxGraph::stringAttribute(const onnx::NodeProto& node, const std::string& name)
{
    const auto* a = attribute(node, name);
    return a && a->type() == onnx::AttributeProto::STRING ? std::optional<std::string>(a->s()) : std::nullopt;
}

std::vector<int> OnnxGraph::consumers(const std::string& value) const
{
    auto it = m_consumers.find(value);
    return it == m_consumers.end() ? std::vector<int> {} : it->second;
}

bool OnnxGraph::isGraphOutput(const std::string& value) const
{
    for (const auto& output : m_graph.output()) {
        if (output.name() == value)
            return true;
    }
    return false;
}

// Normalisation computes (y - mean) * factor + shift per output channel, with factor = scale /
// sqrt(variance + epsilon). Applied to a convolution, that multiplies the weights by factor and
// makes the bias (bias - mean) * factor + shift. With factor 2, bias 1, mean 0.5 and shift 0.25,
// the new bias is 1.25.
void OnnxGraph::foldBatchNorms()
{
    std::map<std::string, int> producers;
    for (int i = 0; i < m_graph.node_size(); ++i) {
        for (const auto& output : m_graph.node(i).output())
            producers[output] = i;
    }
    std::set<int> removed;
    for (int i = 0; i < m_graph.node_size(); ++i) {
        const auto& bn = m_graph.node(i);
        if (bn.op_type() != "BatchNormalization" || bn.input_size() != 5 || bn.output_size() < 1)
            continue;
        auto producer = producers.find(bn.input(0));
        if (producer == producers.end())
            continue;
        auto& conv = *m_graph.mutable_node(producer->second);
        const bool transposed = conv.op_type() == "ConvTranspose";
        // The convolution's own output disappears in the fold, so nothing else may read it. Groups
        // would change the weight layout that the loops below index.
        if ((conv.op_type() != "Conv" && !transposed) || conv.input_size() < 2 || conv.output_size() < 1
            || consumers(conv.output(0)).size() != 1 || isGraphOutput(conv.output(0))
            || intAttribute(conv, "group").value_or(1) != 1)
            continue;
        const onnx::TensorProto* weightTensor = initialiser(conv.input(1));
        const onnx::TensorProto* params[4];
        bool complete = weightTensor != nullptr;
        for (int k = 0; k < 4 && complete; ++k)
            complete = (params[k] = initialiser(bn.input(k + 1))) != nullptr;
        if (!complete || weightTensor->dims_size() != 4)
            continue;
        const auto scale = floats(*params[0]), shift = floats(*params[1]), mean = floats(*params[2]),
                   variance = floats(*params[3]);
        const float epsilon = floatAttribute(bn, "epsilon").value_or(1e-5f);
        std::vector<float> weights = floats(*weightTensor);
        // The loops below index by the dims: the data must fill them (OnnxModel checks this for
        // files; the fold does not rely on it).
        const std::vector<int64_t> dims(weightTensor->dims().begin(), weightTensor->dims().end());
        const auto weightCount = OnnxModelCheck::elementCount(dims);
        if (!weightCount || *weightCount == 0 || int64_t(weights.size()) != *weightCount)
            continue;
        const int64_t outChannels = transposed ? weightTensor->dims(1) : weightTensor->dims(0);
        if (int64_t(scale.size()) != outChannels || shift.size() != scale.size() || mean.size() != scale.size()
            || variance.size() != scale.size())
            continue;
        // A convolution without a bias starts from zeros, as the fold gives it one.
        std::vector<float> bias(size_t(outChannels), 0.0f);
        if (conv.input_size() > 2) {
            const onnx::TensorProto* biasTensor = initialiser(conv.input(2));
            if (!biasTensor)
                continue;
            bias = floats(*biasTensor);
            if (int64_t(bias.size()) != outChannels)
                continue;
        }
        const int64_t kernel = weightTensor->dims(2) * weightTensor->dims(3);
        const int64_t inChannels = transposed ? weightTensor->dims(0) : weightTensor->dims(1);
        for (int64_t o = 0; o < outChannels; ++o) {
            const double factor = double(scale[size_t(o)]) / std::sqrt(double(variance[size_t(o)]) + epsilon);
            for (int64_t c = 0; c < inChannels; ++c) {
                // Conv weights are laid out [out, in, h, w], ConvTranspose weights [in, out, h,
                // w]. With 8 outputs, 4 inputs and a 3 x 3 kernel, o = 2 and c = 1 start at (2 * 4
                // + 1) * 9 = 81 or (1 * 8 + 2) * 9 = 90.
                float* w = weights.data() + (transposed ? (c * outChannels + o) : (o * inChannels + c)) * kernel;
                for (int64_t k = 0; k < kernel; ++k)
                    w[k] = float(w[k] * factor);
            }
            bias[size_t(o)] = float((bias[size_t(o)] - mean[size_t(o)]) * factor + shift[size_t(o)]);
        }
        // New initialisers: the originals may be shared with other nodes.
        auto* newWeights = m_graph.add_initializer();
        *newWeights = *weightTensor;
        // The node index keeps the names apart when several convolutions share one weight tensor.
        newWeights->set_name(conv.input(1) + "_bnfold" + std::to_string(i));
        setFloats(*newWeights, weights);
        auto* newBias = m_graph.add_initializer();
        newBias->set_name(conv.output(0) + "_bnfold_bias");
        newBias->set_data_type(onnx::TensorProto::FLOAT);
        newBias->add_dims(outChannels);
        setFloats(*newBias, bias);
        conv.set_input(1, newWeights->name());
        if (conv.input_size() > 2)
            conv.set_input(2, newBias->name());
        else
            conv.add_input(newBias->name());
        // Taking over the normalisation's output name leaves the nodes that read it unchanged.
        // This must follow the naming of the bias, which uses the old output name.
        conv.set_output(0, bn.output(0));
        // The node is dropped after the loop, because producers and removed hold positions that an
        // earlier removal would shift.
        removed.insert(i);
        reindex();
    }
    if (removed.empty())
        return;
    google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
    for (int i = 0; i < m_graph.node_size(); ++i) {
        if (!removed.count(i))
            *kept.Add() = m_graph.node(i);
    }
    m_graph.mutable_node()->Swap(&kept);
    reindex();
}

} // namespace platform::ml
