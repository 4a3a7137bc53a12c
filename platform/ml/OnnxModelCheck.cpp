/*
 * Walks a parsed model once and stops at the first contradiction, returning an Error that says
 * where it is. Tensors are checked first, subgraphs included, because later steps read sizes and
 * values from the initialisers without testing them again. Declared inputs and outputs follow,
 * then the top-level nodes in file order, while the walk records which names exist, which are
 * constant and which node made them. The node checks use those records, so they depend on both the
 * order of the steps and the order of the nodes.
 */
#include "platform/ml/OnnxModelCheck.h"

#include "platform/ml/OnnxModel.h"
#include "platform/ml/OnnxNodeCheck.h"
#include "platform/ml/OnnxTensorCheck.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace platform::ml {

namespace {

using namespace onnxcheck;

using Tensors = std::map<std::string, const onnx::TensorProto*>;

// Holds a reference to the model and pointers into it, so the model must outlive the object and
// stay unchanged. The maps start empty and are filled by run(), which is meant for one pass.
class GraphCheck {
public:
    GraphCheck(const onnx::ModelProto& model)
        : m_model(model)
    {
        // Stays at INT_MAX when the model imports no default domain, which makes the schema lookup
        // take the newest schema. The clamp keeps a 64-bit version from the file inside int, so 0
        // becomes 1. With several default imports the last one counts.
        m_opset = INT_MAX;
        for (const auto& import : model.opset_import()) {
            if (isDefaultDomain(import.domain()))
                m_opset = int(std::clamp<int64_t>(import.version(), 1, INT_MAX));
        }
    }

    Result<void> run()
    {
        const auto& graph = m_model.graph();
        // Has to come first: the counts, weights and shape values used below come from these
        // tensors and rely on their data filling their dims.
        auto tensors = checkTensors(graph);
        if (!tensors)
            return tensors;
        for (const auto& t : graph.initializer()) {
            m_constants[t.name()] = &t;
            m_constantValues.insert(t.name());
        }
        // Needs m_constants filled, since it leaves out inputs that are really initialisers.
        auto declared = checkDeclared(graph);
        if (!declared)
            return declared;
        // Names that a node may read at this point of the walk. Each node adds its outputs only
        // after its own inputs were looked up, so a node that reads its own output, or that of a
        // later node, is refused.
        std::set<std::string> known;
        for (const auto& input : graph.input())
            known.insert(input.name());
        for (const auto& t : graph.initializer())
            known.insert(t.name());
        for (const auto& t : graph.sparse_initializer())
            known.insert(t.values().name());
        for (int i = 0; i < graph.node_size(); ++i) {
            const auto& node = graph.node(i);
            const std::string text = nodeText(node, i);
            auto checked = checkNode(node, text);
            if (!checked)
                return checked;
            for (const auto& input : node.input()) {
                // An empty name stands for an omitted optional input in ONNX; checkArity() decides
                // whether it may be omitted.
                if (!input.empty() && !known.count(input))
                    return invalid(text + " reads \"" + input + "\", which nothing before it makes");
            }
            // OpenCV computes a node over constants only while it imports the model.
            const bool folded = node.op_type() == "Constant"
                || (node.input_size() > 0
                    && std::all_of(node.input().begin(), node.input().end(),
                        [&](const auto& input) { return input.empty() || m_constantValues.count(input); }));
            for (const auto& output : node.output()) {
                known.insert(output);
                m_producers[output] = &node;
                // A node without inputs counts as folded only if it is a Constant: all_of is true
                // over an empty list, hence the test of input_size above. Constness spreads along
                // chains, so a node reading only folded outputs is folded too.
                if (folded)
                    m_constantValues.insert(output);
            }
        }
        for (const auto& output : graph.output()) {
            if (!known.count(output.name()))
                return invalid("output \"" + output.name() + "\" is made by nothing");
        }
        return {};
    }

private:
    // Every tensor the graph holds, in subgraphs too.
    Result<void> checkTensors(const onnx::GraphProto& graph)
    {
        for (const auto& t : graph.initializer()) {
            auto checked = checkTensor(t, "initialiser \"" + t.name() + "\"");
            if (!checked)
                return checked;
        }
        for (const auto& t : graph.sparse_initializer()) {
            auto checked = checkSparseTensor(t, "sparse initialiser \"" + t.values().name() + "\"");
            if (!checked)
                return checked;
        }
        for (int i = 0; i < graph.node_size(); ++i) {
            const auto& node = graph.node(i);
            for (const auto& a : node.attribute()) {
                const std::string what = nodeText(node, i) + " attribute \"" + a.name() + "\"";
                if (a.has_t()) {
                    if (auto checked = checkTensor(a.t(), what); !checked)
                        return checked;
                }
                for (const auto& t : a.tensors()) {
                    if (auto checked = checkTensor(t, what); !checked)
                        return checked;
                }
                if (a.has_sparse_tensor()) {
                    if (auto checked = checkSparseTensor(a.sparse_tensor(), what); !checked)
                        return checked;
                }
                for (const auto& t : a.sparse_tensors()) {
                    if (auto checked = checkSparseTensor(t, what); !checked)
                        return checked;
                }
                // Recurses through checkSubgraph(), which calls back here, so bodies nested in
                // other bodies are reached as well.
                if (a.has_g()) {
                    if (auto checked = checkSubgraph(a.g()); !checked)
                        return checked;
                }
                for (const auto& g : a.graphs()) {
                    if (auto checked = checkSubgraph(g); !checked)
                        return checked;
                }
            }
        }
        return {};
    }

    // A subgraph may read its outer graph's values: only its tensors and node arities are checked.
    Result<void> checkSubgraph(const onnx::GraphProto& graph)
    {
        auto tensors = checkTensors(graph);
        if (!tensors)
            return tensors;
        for (int i = 0; i < graph.node_size(); ++i) {
            auto checked = checkArity(graph.node(i), nodeText(graph.node(i), i), m_opset);
            if (!checked)
                return checked;
        }
        return {};
    }

    // Declared inputs and outputs, free dimensions as 1: each and all together below maxElements.
    Result<void> checkDeclared(const onnx::GraphProto& graph)
    {
        // Sum over inputs and outputs together. It never passes maxElements, so the subtraction
        // below cannot go negative.
        int64_t total = 0;
        for (const auto* list : { &graph.input(), &graph.output() }) {
            const char* kind = list == &graph.input() ? "input" : "output";
            for (const auto& value : *list) {
                // Values without a tensor type or a shape have nothing to multiply;
                // OnnxModel::read() refuses them later.
                if (m_constants.count(value.name()) || !value.type().has_tensor_type()
                    || !value.type().tensor_type().has_shape())
                    continue;
                std::vector<int64_t> shape;
                int64_t count = 1;
                bool fits = true;
                for (const auto& dim : value.type().tensor_type().shape().dim()) {
                    const int64_t d = dim.has_dim_value() && dim.dim_value() > 0 ? dim.dim_value() : -1;
                    shape.push_back(d);
                    // Free dimensions are kept as -1 for the message but do not multiply:
                    // [N,3,640,640] counts 3 * 640 * 640 = 1228800. Once fits is false the loop
                    // goes on only to complete the shape shown in the message.
                    if (d > 0 && fits) {
                        // Dividing the limit tests the product before it is formed, so huge
                        // dimensions cannot overflow int64.
                        fits = count <= OnnxModelCheck::maxElements / d;
                        count *= fits ? d : 1;
                    }
                }
                fits = fits && count <= OnnxModelCheck::maxElements - total;
                if (!fits)
                    return invalid(
                        std::string(kind) + " \"" + value.name() + "\" " + shapeText(shape) + " is too large");
                total += count;
            }
        }
        return {};
    }

    // Finds an input only if an initialiser supplies it. Null means the value is not known here,
    // and callers then skip what depends on it. The tensor found has already passed checkTensor().
    const onnx::TensorProto* constant(const onnx::NodeProto& node, int input) const
    {
        if (input >= node.input_size())
            return nullptr;
        auto it = m_constants.find(node.input(input));
        return it == m_constants.end() ? nullptr : it->second;
    }

    static int64_t groupOf(const onnx::NodeProto& node)
    {
        // ONNX defaults group to 1. The attribute's type is not looked at here; checkConvolution()
        // tests it before calling.
        const auto* a = attributeOf(node, "group");
        return a ? a->i() : 1;
    }

    // Output channels of a convolution with constant weights (checked already), or nothing.
    std::optional<int64_t> convolutionChannels(const onnx::NodeProto& node) const
    {
        const auto* weights = constant(node, 1);
        if (!weights || weights->dims_size() < 3)
            return std::nullopt;
        return node.op_type() == "ConvTranspose" ? weights->dims(1) * groupOf(node) : weights->dims(0);
    }

    Result<void> checkNode(const onnx::NodeProto& node, const std::string& text)
    {
        // Arity comes first because the checks below index inputs directly, such as input 0 of a
        // BatchNormalization. Operators of other domains stop here, since their names may mean
        // something else.
        auto arityOk = checkArity(node, text, m_opset);
        if (!arityOk || !isDefaultDomain(node.domain()))
            return arityOk;
        const std::string& op = node.op_type();
        if (op == "Conv" || op == "ConvTranspose")
            return checkConvolution(node, text);
        if (op == "MaxPool" || op == "AveragePool" || op == "LpPool") {
            // Pools have no weights to take the rank from, so kernel_shape is required, and being
            // the first list checkWindow() reads, it sets the rank for the others.
            if (!attributeOf(node, "kernel_shape"))
                return invalid(text + " has no kernel_shape");
            return checkWindow(node, text, std::nullopt);
        }
        if (op == "BatchNormalization")
            return checkBatchNorm(node, text);
        return checkShapeConstants(node, text);
    }

    // Operators whose constant inputs say how large a tensor to make: OpenCV folds constants while
    // it imports, so it would allocate that tensor before anything runs.
    Result<void> checkShapeConstants(const onnx::NodeProto& node, const std::string& text)
    {
        const std::string& op = node.op_type();
        auto refuse = [&](const char* what, const std::string& values) {
            return invalid(text + ": " + what + " " + values + " out of range");
        };
        // Gives nothing when the input is no initialiser or is not INT64; the check is then
        // skipped, not failed.
        auto dimsAt = [&](int input) -> std::optional<std::vector<int64_t>> {
            const auto* t = constant(node, input);
            return t ? int64Values(*t) : std::nullopt;
        };
        if (op == "ConstantOfShape" || op == "Expand" || op == "Tile") {
            // ConstantOfShape reads its shape from input 0, the other two from input 1. A
            // dimension of 0 passes, because elementCount() then returns 0 and not an empty
            // optional.
            const auto dims = dimsAt(op == "ConstantOfShape" ? 0 : 1);
            if (dims && !OnnxModelCheck::elementCount(*dims))
                return refuse(op == "Tile" ? "repeats" : "shape", listText(*dims));
        } else if (op == "Pad") {
            // Newer opsets pass pads as input 1, older ones as an attribute, which is read when
            // the input gives no values. Negative pads crop, so the range has two sides.
            std::optional<std::vector<int64_t>> pads = dimsAt(1);
            if (const auto* a = attributeOf(node, "pads"); !pads && a)
                pads = std::vector<int64_t>(a->ints().begin(), a->ints().end());
            if (pads && std::any_of(pads->begin(), pads->end(), [](int64_t p) {
                    return p < -OnnxModelCheck::maxWindow || p > OnnxModelCheck::maxWindow;
                }))
                return refuse("pads", listText(*pads));
        } else if (op == "Resize" || op == "Upsample") {
            const int scalesInput = op == "Resize" ? 2 : 1;
            std::optional<std::vector<float>> scales;
            if (const auto* t = constant(node, scalesInput))
                scales = floatValues(*t);
            if (const auto* a = attributeOf(node, "scales"); !scales && a)
                scales = std::vector<float>(a->floats().begin(), a->floats().end());
            // Written as a negated condition so that NaN, which fails every comparison, is refused
            // too. An empty list passes, as a Resize driven by sizes may have one.
            if (scales && std::any_of(scales->begin(), scales->end(), [](float f) {
                    return !(f > 0 && f <= float(OnnxModelCheck::maxWindow));
                })) {
                std::string shown = "[";
                for (size_t i = 0; i < scales->size(); ++i)
                    shown += (i ? "," : "") + std::to_string((*scales)[i]);
                return refuse("scales", shown + "]");
            }
            const auto sizes = op == "Resize" ? dimsAt(3) : std::nullopt;
            if (sizes && !OnnxModelCheck::elementCount(*sizes))
                return refuse("sizes", listText(*sizes));
        }
        return {};
    }

    Result<void> checkConvolution(const onnx::NodeProto& node, const std::string& text)
    {
        const bool transposed = node.op_type() == "ConvTranspose";
        const auto* group = attributeOf(node, "group");
        if (group && group->type() != onnx::AttributeProto::INT)
            return invalid(text + ": group is not an integer");
        const int64_t groups = groupOf(node);
        // Also keeps the modulo below from dividing by zero.
        if (groups < 1)
            return invalid(text + ": group " + std::to_string(groups) + " is below 1");
        const auto* weights = constant(node, 1);
        // With weights computed at run time only the window attributes can be compared with each
        // other.
        if (!weights)
            return checkWindow(node, text, std::nullopt);
        const auto dims = dimsOf(*weights);
        if (dims.size() < 3 || std::any_of(dims.begin(), dims.end(), [](int64_t d) { return d < 1; }))
            return invalid(text + ": the weights " + listText(dims) + " are not a filter");
        // The first two dims are channels and the rest are spatial: weights [64,3,7,7] give rank
        // 2, so strides need 2 values and pads 4.
        auto window = checkWindow(node, text, dims.size() - 2);
        if (!window)
            return window;
        // The first dim holds output channels for Conv and input channels for ConvTranspose, and
        // either must split evenly into groups. With group 32, 64 passes and 48 is refused, as 48
        // % 32 is 16.
        if (dims[0] % groups) {
            return invalid(text + ": group " + std::to_string(groups) + " does not divide " + std::to_string(dims[0])
                + (transposed ? " input channels" : " output channels"));
        }
        if (const auto* kernel = attributeOf(node, "kernel_shape")) {
            // The four-iterator form compares lengths as well, so a shorter or longer kernel_shape
            // cannot match.
            if (!std::equal(kernel->ints().begin(), kernel->ints().end(), dims.begin() + 2, dims.end())) {
                const std::vector<int64_t> shape(kernel->ints().begin(), kernel->ints().end());
                return invalid(text + ": kernel_shape " + listText(shape) + " but the weights are " + listText(dims));
            }
        }
        const auto* bias = constant(node, 2);
        // Always holds a value here, since the weights are constant and have at least 3 dims. For
        // ConvTranspose the product cannot overflow: group divides dims[0], so it is at most
        // dims[0], and dims[0] * dims[1] is within maxElements.
        const int64_t channels = *convolutionChannels(node);
        if (bias && (bias->dims_size() != 1 || bias->dims(0) != channels)) {
            return invalid(text + ": the bias " + listText(dimsOf(*bias)) + " is not one value for each of "
                + std::to_string(channels) + " output channels");
        }
        return {};
    }

    Result<void> checkBatchNorm(const onnx::NodeProto& node, const std::string& text)
    {
        // OpenCV 4.6 crashes importing one; no exporter leaves one unfolded.
        if (m_constantValues.count(node.input(0)))
            return invalid(text + " normalises a constant");
        std::optional<int64_t> channels;
        if (auto producer = m_producers.find(node.input(0)); producer != m_producers.end())
            channels = convolutionChannels(*producer->second);
        // Tried only while the count is still open. Dimension 1 of a graph input is its channels,
        // so [1,64,80,80] gives 64; a free dimension reads as 0 and leaves the count open.
        for (const auto& input : m_model.graph().input()) {
            if (channels || input.name() != node.input(0) || !input.type().tensor_type().has_shape())
                continue;
            const auto& shape = input.type().tensor_type().shape();
            if (shape.dim_size() > 1 && shape.dim(1).dim_value() > 0)
                channels = shape.dim(1).dim_value();
        }
        // Inputs 1 to 4 are scale, bias, mean and variance. If nothing set the count before, the
        // first constant one sets it and the others must agree: 64, 64, 32 fails at the third.
        for (int k = 1; k < node.input_size() && k <= 4; ++k) {
            const auto* parameter = constant(node, k);
            if (!parameter)
                continue;
            // Dereferenced without a test because checkTensors() has refused every initialiser for
            // which elementCount() gives nothing.
            const int64_t count = *OnnxModelCheck::elementCount(dimsOf(*parameter));
            if (!channels) {
                channels = count;
                continue;
            }
            if (count != *channels) {
                return invalid(text + ": \"" + parameter->name() + "\" holds " + std::to_string(count) + " values for "
                    + std::to_string(*channels) + " channels");
            }
        }
        return {};
    }

    const onnx::ModelProto& m_model;
    int m_opset;
    // Initialisers by name, the only constants whose values the checks read.
    Tensors m_constants;
    std::set<std::string> m_constantValues; // initialisers and what nodes compute from them alone
    // The node that made each value, filled as the walk goes, so a lookup finds only earlier
    // nodes.
    std::map<std::string, const onnx::NodeProto*> m_producers;
};

} // namespace

std::optional<int64_t> OnnxModelCheck::elementCount(std::span<const int64_t> dims)
{
    // The non-zero dims bounded too: code multiplying some of them must not overflow past a 0.
    int64_t nonZero = 1;
    bool empty = false;
    for (int64_t d : dims) {
        if (d < 0)
            return std::nullopt;
        if (d == 0)
            empty = true;
        else if (nonZero > maxElements / d)
            return std::nullopt;
        else
            nonZero *= d;
    }
    // No dims at all make 1, a scalar. {2, 0, 3} makes 0, while {0, 67108864, 2} gives nothing,
    // because its non-zero part passes the limit.
    return empty ? 0 : nonZero;
}

Result<void> OnnxModelCheck::check(const onnx::ModelProto& model)
{
    return GraphCheck(model).run();
}

} // namespace platform::ml
