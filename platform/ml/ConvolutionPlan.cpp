/*
 * Turns an ONNX graph into a flat plan of values and steps, with filters rearranged and every
 * shape computed. Nodes are walked once in graph order: each looks up its inputs by name among the
 * values that earlier nodes left, then adds its own, so a producer has to come before its readers.
 * Whatever the plan cannot express ends the lowering with an error that names the node. After the
 * walk the model's outputs are marked, steps that lead to none of them are dropped, and some
 * convolutions over joined inputs are reshaped. The checked entry point also compares the computed
 * output shapes with the declared ones.
 */
#include "platform/ml/ConvolutionPlan.h"

#include "platform/ml/OnnxGraph.h"
#include "platform/ml/OnnxModelCheck.h"

#include <algorithm>
#include <set>

#include <onnx/onnx_pb.h>

namespace platform::ml {

namespace {

Error refuse(const std::string& what)
{
    return Error { "platform.ml.XnnpackSession", ConvolutionPlan::unsupportedGraph, QString::fromStdString(what) };
}

// Node names are optional in ONNX, so an unnamed node is told by its first output. A node with
// neither is printed with an empty name, as output(0) would not exist.
std::string describe(const onnx::NodeProto& node)
{
    if (!node.name().empty() || node.output_size() == 0)
        return node.op_type() + " \"" + node.name() + "\"";
    return node.op_type() + " \"" + node.output(0) + "\"";
}

// Holds the state of one lowering. The maps tell how a tensor name is to be read: as a value of
// the plan, as another name for one, or as the parts of a concat. run() moves the plan out at its
// end, so an object serves for one run.
class Lowering {
public:
    // The graph is only read; OnnxGraph's mutating rewrites are not called here.
    explicit Lowering(const OnnxModel& model)
        : m_model(model)
        , m_graph(const_cast<onnx::GraphProto&>(model.proto().graph()))
    {
    }

    Result<ConvolutionPlan> run();

private:
    // One input of a convolution and the place where its channels begin along the filter's input
    // axis.
    struct Part {
        int value;
        int64_t channelOffset;
    };

    // The returned index is how steps refer to the value, so values are only appended and not
    // removed or reordered. Appending may move the vector's storage: a reference into
    // m_plan.values must not be used after this call.
    int addValue(const std::string& name, int64_t c, int64_t h, int64_t w)
    {
        ConvolutionPlan::Value value;
        value.name = name;
        value.channels = c;
        value.height = h;
        value.width = w;
        m_plan.values.push_back(std::move(value));
        m_values[name] = int(m_plan.values.size()) - 1;
        return int(m_plan.values.size()) - 1;
    }
    // One lookup is enough, because run() resolves a name before it stores it as an alias: a chain
    // of Identity nodes points straight at the first value.
    std::string resolve(const std::string& name) const
    {
        auto it = m_alias.find(name);
        return it == m_alias.end() ? name : it->second;
    }
    // The value a node reads, or -1 when it is a split concat or unknown.
    int valueOf(const std::string& name) const
    {
        auto it = m_values.find(resolve(name));
        return it == m_values.end() ? -1 : it->second;
    }
    // Clamp bounds of a Relu or Clip node, or nothing.
    std::optional<std::pair<float, float>> clampOf(const onnx::NodeProto& node) const;
    // Fuses the single Relu/Clip consumer of `output` into the step; returns the final name.
    std::string fuseActivation(const std::string& output, ConvolutionPlan::Step& step);
    Result<void> lowerConvolution(const onnx::NodeProto& node);
    Result<void> lowerConcat(const onnx::NodeProto& node);
    Result<void> lowerElementwise(const onnx::NodeProto& node);
    void emitSum(std::vector<int> partials, const std::string& output, float lo, float hi);
    // XNNPACK gives no memory to a value nothing reads: steps that reach no output are dropped.
    void pruneDeadSteps();
    void unfoldJoinedRows();

    // Held by reference, so the model has to outlive the lowering.
    const OnnxModel& m_model;
    OnnxGraph m_graph;
    ConvolutionPlan m_plan;
    // Tensor name to index in m_plan.values.
    std::map<std::string, int> m_values;
    // Output of an Identity to the name of the value it passes on.
    std::map<std::string, std::string> m_alias;
    // Output of a Concat that has no value of its own to the names of its parts, in channel order.
    std::map<std::string, std::vector<std::string>> m_splits;
    // Activations already folded into an earlier step, which run() skips. They are known by
    // address, so the graph's nodes must stay where they are during the walk.
    std::set<const onnx::NodeProto*> m_fused;
};

// Nothing is returned both for a node that is no clamp and for one whose bounds are not single
// constants; callers treat the two alike. A side that is not given stays infinite: a Clip with
// only a minimum of 0 gives 0 to infinity, the same as a Relu.
std::optional<std::pair<float, float>> Lowering::clampOf(const onnx::NodeProto& node) const
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (node.op_type() == "Relu")
        return std::make_pair(0.0f, inf);
    if (node.op_type() != "Clip")
        return std::nullopt;
    float lo = OnnxGraph::floatAttribute(node, "min").value_or(-inf);
    float hi = OnnxGraph::floatAttribute(node, "max").value_or(inf);
    // Clip carries its bounds as attributes in older operator sets and as inputs 1 and 2 in newer
    // ones. An input wins over the attribute, and an empty name marks an optional input left out.
    for (int i = 1; i < node.input_size() && i < 3; ++i) {
        if (node.input(i).empty())
            continue;
        const auto* bound = m_graph.initialiser(node.input(i));
        if (!bound)
            return std::nullopt;
        auto values = OnnxGraph::floats(*bound);
        if (values.size() != 1)
            return std::nullopt;
        (i == 1 ? lo : hi) = values[0];
    }
    return std::make_pair(lo, hi);
}

std::string Lowering::fuseActivation(const std::string& output, ConvolutionPlan::Step& step)
{
    auto consumers = m_graph.consumers(output);
    // With a second reader, or as a model output, the unclamped tensor is itself needed and the
    // activation has to stay a step of its own.
    if (consumers.size() != 1 || m_graph.isGraphOutput(output))
        return output;
    const auto& next = m_graph.graph().node(consumers[0]);
    auto bounds = clampOf(next);
    if (!bounds || next.output_size() < 1)
        return output;
    // The bounds are intersected with those the step already has, so fusing can only narrow its
    // range.
    step.outputMin = std::max(step.outputMin, bounds->first);
    step.outputMax = std::min(step.outputMax, bounds->second);
    m_fused.insert(&next);
    // The step then produces the activation's output directly, and the name in between gets no
    // value. Only one activation is taken: in Conv, Relu, Clip the Clip becomes a separate step.
    return next.output(0);
}

// Adds the partial results from left to right, putting each running sum in the place of the
// partial just added. Parts a, b, c give "#sum1" = a + b and then output = "#sum1" + c. With fewer
// than two partials nothing is emitted and `output` gets no value.
void Lowering::emitSum(std::vector<int> partials, const std::string& output, float lo, float hi)
{
    for (size_t i = 1; i < partials.size(); ++i) {
        ConvolutionPlan::Step add;
        add.op = ConvolutionPlan::Op::Add;
        add.inputs = { partials[i - 1], partials[i] };
        const auto& shape = m_plan.values[size_t(partials[0])];
        const bool last = i + 1 == partials.size();
        // Only the complete sum is clamped. Clamping a partial sum would change the result: with a
        // minimum of 0, the parts -3 and 5 must give 2, not 5.
        if (last) {
            add.outputMin = lo;
            add.outputMax = hi;
        }
        add.output
            = addValue(last ? output : output + "#sum" + std::to_string(i), shape.channels, shape.height, shape.width);
        partials[i] = add.output;
        m_plan.steps.push_back(add);
    }
}

// Checks everything first and then emits one step per input part. A convolution is linear in its
// input channels, so reading a concat equals summing the convolutions of its parts, each with its
// own slice of the filter. Parts of 64 and 32 channels under a 16 x 96 x 3 x 3 filter become two
// steps with 64 and 32 input channels and one Add.
Result<void> Lowering::lowerConvolution(const onnx::NodeProto& node)
{
    const bool transposed = node.op_type() == "ConvTranspose";
    if (node.input_size() < 2)
        return refuse(describe(node) + " has no filter");
    const onnx::TensorProto* filter = m_graph.initialiser(node.input(1));
    // The filter has to be a constant, because its values are reordered here and stored in the
    // plan.
    if (!filter || filter->dims_size() != 4)
        return refuse(describe(node) + " has no constant 4-D filter");
    const onnx::TensorProto* biasTensor = nullptr;
    if (node.input_size() > 2 && !node.input(2).empty()) {
        biasTensor = m_graph.initialiser(node.input(2));
        if (!biasTensor)
            return refuse(describe(node) + " has no constant bias");
    }
    // VALID means no padding, which is what an absent pads list stands for below. The SAME modes
    // would need pads worked out from the input size.
    auto autoPad = OnnxGraph::stringAttribute(node, "auto_pad").value_or("NOTSET");
    if (autoPad != "NOTSET" && autoPad != "VALID")
        return refuse(describe(node) + " uses auto_pad " + autoPad);
    // With output_shape set, ONNX derives the pads from it, while the size below is computed from
    // the pads.
    if (!OnnxGraph::intsAttribute(node, "output_shape").empty())
        return refuse(describe(node) + " sets output_shape");
    const int64_t groups = OnnxGraph::intAttribute(node, "group").value_or(1);
    auto strides = OnnxGraph::intsAttribute(node, "strides");
    auto dilations = OnnxGraph::intsAttribute(node, "dilations");
    auto pads = OnnxGraph::intsAttribute(node, "pads");
    auto outputPadding = OnnxGraph::intsAttribute(node, "output_padding");
    if (strides.empty())
        strides = { 1, 1 };
    if (dilations.empty())
        dilations = { 1, 1 };
    if (pads.empty())
        pads = { 0, 0, 0, 0 };
    if (outputPadding.empty())
        outputPadding = { 0, 0 };
    if (strides.size() != 2 || dilations.size() != 2 || pads.size() != 4 || outputPadding.size() != 2)
        return refuse(describe(node) + " is not 2-D");
    // XNNPACK takes them as uint32 and divides by the strides.
    auto within = [](const std::vector<int64_t>& values, int64_t lo) {
        return std::all_of(
            values.begin(), values.end(), [&](int64_t v) { return v >= lo && v <= OnnxModelCheck::maxWindow; });
    };
    if (!within(strides, 1) || !within(dilations, 1) || !within(pads, 0) || !within(outputPadding, 0))
        return refuse(describe(node) + ": strides, dilations or pads out of range");

    // Inputs: one value, or the parts of a channel concat.
    std::vector<Part> parts;
    int64_t inChannels = 0, inHeight = 0, inWidth = 0;
    auto split = m_splits.find(resolve(node.input(0)));
    std::vector<std::string> names
        = split == m_splits.end() ? std::vector<std::string> { node.input(0) } : split->second;
    for (const auto& name : names) {
        int value = valueOf(name);
        if (value < 0)
            return refuse(describe(node) + " reads \"" + name + "\", which the lowering does not know");
        // inChannels is still the sum of the parts before this one, so parts of 64 and 32 channels
        // get the offsets 0 and 64.
        parts.push_back(Part { value, inChannels });
        inChannels += m_plan.values[size_t(value)].channels;
        // Overwritten by each part, which is fine because lowerConcat only accepts parts of equal
        // height and width.
        inHeight = m_plan.values[size_t(value)].height;
        inWidth = m_plan.values[size_t(value)].width;
    }
    // A group takes a run of the joined channels, and such a run need not end where a part ends.
    if (parts.size() > 1 && groups != 1)
        return refuse(describe(node) + " is grouped and reads a concat");
    if (transposed && groups != 1)
        return refuse(describe(node) + " is grouped");

    const std::vector<int64_t> filterDims(filter->dims().begin(), filter->dims().end());
    // A count of zero means that some dimension is zero. The group count is bounded here, before
    // it is multiplied below.
    const auto filterCount = OnnxModelCheck::elementCount(filterDims);
    if (!filterCount || *filterCount == 0 || groups < 1 || groups > OnnxModelCheck::maxElements)
        return refuse(describe(node) + ": bad filter dims or group count");
    const int64_t kh = filter->dims(2), kw = filter->dims(3);
    if (kh > OnnxModelCheck::maxWindow || kw > OnnxModelCheck::maxWindow)
        return refuse(describe(node) + ": kernel too large");
    // A Conv filter is laid out as output, input per group, height, width; a ConvTranspose filter
    // has the first two swapped. A depthwise 32 x 1 x 3 x 3 filter with 32 groups thus takes 1 *
    // 32 = 32 input channels.
    const int64_t outChannels = transposed ? filter->dims(1) * groups : filter->dims(0);
    const int64_t filterIn = transposed ? filter->dims(0) : filter->dims(1);
    if (transposed ? filterIn != inChannels : filterIn * groups != inChannels)
        return refuse(describe(node) + ": filter and input channels differ");
    if (groups < 1 || outChannels % groups)
        return refuse(describe(node) + ": bad group count");
    const std::vector<float> weights = OnnxGraph::floats(*filter);
    // The copy loops below index by the dims, so the data has to be exactly that long.
    if (int64_t(weights.size()) != *filterCount)
        return refuse(describe(node) + ": filter data does not match its dims");
    // Without a bias input the step gets explicit zeros.
    std::vector<float> bias(size_t(outChannels), 0.0f);
    if (biasTensor) {
        bias = OnnxGraph::floats(*biasTensor);
        if (int64_t(bias.size()) != outChannels)
            return refuse(describe(node) + ": bias size differs from the output channels");
    }

    // The span of the kernel with its gaps: 3 taps at dilation 2 cover 2 * 2 + 1 = 5 pixels.
    const int64_t effH = dilations[0] * (kh - 1) + 1, effW = dilations[1] * (kw - 1) + 1;
    int64_t outH, outW;
    if (transposed) {
        if (outputPadding[0] >= strides[0] || outputPadding[1] >= strides[1])
            return refuse(describe(node) + ": output_padding not below the stride");
        // Height 16 with stride 2, pads 1 and 1, kernel 4 and no output padding gives 15 * 2 - 2 +
        // 4 = 32.
        outH = (inHeight - 1) * strides[0] - pads[0] - pads[2] + effH + outputPadding[0];
        outW = (inWidth - 1) * strides[1] - pads[1] - pads[3] + effW + outputPadding[1];
    } else {
        // Has to come before the division, which rounds towards zero: height 4 under a kernel of 5
        // with stride 2 would give -1 / 2 + 1 = 1, a row that does not exist.
        if (inHeight + pads[0] + pads[2] < effH || inWidth + pads[1] + pads[3] < effW)
            return refuse(describe(node) + ": the kernel is larger than the padded input");
        // Height 224 with pads 1 and 1, kernel 3 and stride 2 gives 223 / 2 + 1 = 112.
        outH = (inHeight + pads[0] + pads[2] - effH) / strides[0] + 1;
        outW = (inWidth + pads[1] + pads[3] - effW) / strides[1] + 1;
    }
    if (outH < 1 || outW < 1)
        return refuse(describe(node) + ": empty output");
    if (!OnnxModelCheck::elementCount(std::vector<int64_t> { outChannels, outH, outW }))
        return refuse(describe(node) + ": output of " + std::to_string(outChannels) + " x " + std::to_string(outH)
            + " x " + std::to_string(outW) + " is too large");

    ConvolutionPlan::Step base;
    base.op = transposed ? ConvolutionPlan::Op::Deconvolution : ConvolutionPlan::Op::Convolution;
    // ONNX pads: top, left, bottom, right; XNNPACK: top, right, bottom, left.
    base.pads = { uint32_t(pads[0]), uint32_t(pads[3]), uint32_t(pads[2]), uint32_t(pads[1]) };
    base.kernel = { uint32_t(kh), uint32_t(kw) };
    base.stride = { uint32_t(strides[0]), uint32_t(strides[1]) };
    base.dilation = { uint32_t(dilations[0]), uint32_t(dilations[1]) };
    base.adjustment = { uint32_t(outputPadding[0]), uint32_t(outputPadding[1]) };
    base.groups = uint32_t(groups);
    base.groupOutputChannels = size_t(outChannels / groups);
    std::string output = node.output(0);
    // Only collects the fused bounds. Whether they belong to the convolution itself or to the last
    // Add depends on the number of parts.
    ConvolutionPlan::Step activation;
    const std::string finalName = fuseActivation(output, activation);

    std::vector<int> partials;
    for (size_t p = 0; p < parts.size(); ++p) {
        const int64_t cp = m_plan.values[size_t(parts[p].value)].channels;
        const int64_t off = parts[p].channelOffset;
        // A part of a concat brings all its channels, as groups is 1 there. A single input is
        // divided among the groups.
        const int64_t groupIn = parts.size() == 1 ? inChannels / groups : cp;
        // OHWI filter of this part.
        std::vector<float> ohwi(size_t(outChannels * kh * kw * groupIn));
        for (int64_t o = 0; o < outChannels; ++o) {
            for (int64_t c = 0; c < groupIn; ++c) {
                for (int64_t y = 0; y < kh; ++y) {
                    for (int64_t x = 0; x < kw; ++x) {
                        // Moves the input channel from before the rows to the innermost place.
                        // Take a 4 x 3 x 1 x 1 Conv filter and a second part of one channel at
                        // offset 2: for output 1 the source is 1 * 3 + 2 = 5 and the target is 1.
                        // The transposed layout, 3 x 4 x 1 x 1, reads 2 * 4 + 1 = 9 instead.
                        const int64_t source = transposed ? (((off + c) * outChannels + o) * kh + y) * kw + x
                                                          : ((o * filterIn + off + c) * kh + y) * kw + x;
                        ohwi[size_t(((o * kh + y) * kw + x) * groupIn + c)] = weights[size_t(source)];
                    }
                }
            }
        }
        ConvolutionPlan::Step step = base;
        step.groupInputChannels = size_t(groupIn);
        step.inputs = { parts[p].value };
        m_plan.weights->push_back(std::move(ohwi));
        // The step keeps a bare pointer into the stored buffer, so the plan's weights must be
        // neither resized nor freed while its steps are in use.
        step.filter = m_plan.weights->back().data();
        // The bias goes to the first part only; given to every part, it would be added once per
        // part in the sum.
        if (p == 0) {
            m_plan.weights->push_back(bias);
            step.bias = m_plan.weights->back().data();
        }
        if (parts.size() == 1) {
            step.outputMin = activation.outputMin;
            step.outputMax = activation.outputMax;
            step.output = addValue(finalName, outChannels, outH, outW);
        } else {
            // A partial result stays unclamped and gets a name of its own. The final name is given
            // out by emitSum.
            step.output = addValue(output + "#part" + std::to_string(p), outChannels, outH, outW);
        }
        partials.push_back(step.output);
        m_plan.steps.push_back(step);
    }
    if (parts.size() > 1)
        emitSum(partials, finalName, activation.outputMin, activation.outputMax);
    return {};
}

// Emits no step. A concat of model inputs becomes one value that lists what it joins; another
// concat is only remembered as its parts, which lowerConvolution then reads one by one.
Result<void> Lowering::lowerConcat(const onnx::NodeProto& node)
{
    int64_t axis = OnnxGraph::intAttribute(node, "axis").value_or(1);
    // A negative axis counts from the end of the four dimensions: -3 becomes 1, the channels.
    if (axis < 0)
        axis += 4;
    if (axis != 1)
        return refuse(describe(node) + " joins axis " + std::to_string(axis) + ", not channels");
    // A concat remembered as parts has no bytes of its own to hand out.
    if (m_graph.isGraphOutput(node.output(0)))
        return refuse(describe(node) + " is a model output");
    for (int consumer : m_graph.consumers(node.output(0))) {
        const auto& next = m_graph.graph().node(consumer);
        // Only lowerConvolution looks in m_splits, and only for input 0, so every reader has to be
        // a convolution that takes the concat there.
        if ((next.op_type() != "Conv" && next.op_type() != "ConvTranspose") || next.input(0) != node.output(0))
            return refuse(describe(node) + " feeds " + describe(next) + ", not only convolutions");
    }
    std::vector<std::string> parts;
    std::vector<int> values;
    int64_t channels = 0;
    bool modelInputs = true;
    for (const auto& input : node.input()) {
        const int value = valueOf(input);
        if (value < 0)
            return refuse(describe(node) + " joins \"" + input + "\", which the lowering does not know");
        // The first turn has already found this input to be known, so the index is not -1.
        const auto& first = m_plan.values[size_t(valueOf(node.input(0)))];
        if (m_plan.values[size_t(value)].height != first.height || m_plan.values[size_t(value)].width != first.width)
            return refuse(describe(node) + " joins values of different sizes");
        parts.push_back(resolve(input));
        values.push_back(value);
        channels += m_plan.values[size_t(value)].channels;
        modelInputs = modelInputs && m_plan.values[size_t(value)].externalInput >= 0;
    }
    // A concat of a single tensor takes the other path, where it acts as a list of one part.
    if (modelInputs && values.size() > 1) {
        const auto& first = m_plan.values[size_t(values[0])];
        if (!OnnxModelCheck::elementCount(std::vector<int64_t> { channels, first.height, first.width }))
            return refuse(describe(node) + ": output too large");
        const int joined = addValue(node.output(0), channels, first.height, first.width);
        m_plan.values[size_t(joined)].joins = std::move(values);
        return {};
    }
    m_splits[node.output(0)] = parts;
    return {};
}

// Handles the operators whose output has the shape of their first input. A Relu or Clip comes here
// only when no earlier step has absorbed it.
Result<void> Lowering::lowerElementwise(const onnx::NodeProto& node)
{
    const std::string& op = node.op_type();
    ConvolutionPlan::Step step;
    std::vector<int> inputs;
    // The further inputs of a Clip are its bounds, which clampOf reads, and not values of the
    // plan.
    const int valueInputs = op == "Add" ? 2 : 1;
    for (int i = 0; i < valueInputs && i < node.input_size(); ++i) {
        const std::string& input = node.input(i);
        const int value = valueOf(input);
        if (value < 0)
            return refuse(describe(node) + " reads \"" + input + "\", which the lowering does not take");
        inputs.push_back(value);
    }
    if (inputs.empty())
        return refuse(describe(node) + " has no input");
    const auto shape = m_plan.values[size_t(inputs[0])];
    if (op == "Add") {
        if (inputs.size() != 2)
            return refuse(describe(node) + " does not add two values");
        const auto& other = m_plan.values[size_t(inputs[1])];
        // The Add step takes operands of equal shape, so a one-channel or one-pixel operand is
        // refused rather than stretched.
        if (other.channels != shape.channels || other.height != shape.height || other.width != shape.width)
            return refuse(describe(node) + " broadcasts");
        step.op = ConvolutionPlan::Op::Add;
    } else if (op == "Relu" || op == "Clip") {
        auto bounds = clampOf(node);
        if (!bounds)
            return refuse(describe(node) + " has bounds that are not constants");
        step.op = ConvolutionPlan::Op::Clamp;
        step.outputMin = bounds->first;
        step.outputMax = bounds->second;
    } else if (op == "LeakyRelu") {
        step.op = ConvolutionPlan::Op::LeakyRelu;
        step.slope = OnnxGraph::floatAttribute(node, "alpha").value_or(0.01f);
    } else {
        // Sigmoid is what remains of the operators run() sends here. A further one needs its own
        // branch above, or it would be lowered as a Sigmoid.
        step.op = ConvolutionPlan::Op::Sigmoid;
    }
    step.inputs = inputs;
    std::string finalName = node.output(0);
    if (op == "Add")
        finalName = fuseActivation(node.output(0), step);
    step.output = addValue(finalName, shape.channels, shape.height, shape.width);
    m_plan.steps.push_back(step);
    return {};
}

// Walks the steps backwards from the outputs. Readers stand after their producers, so one pass
// settles it: if C reads B and C reaches no output, C goes first, B's result is then not marked,
// and B goes too. Outputs have to be marked beforehand. The values stay in the list, so the
// indices held by the steps remain right.
void Lowering::pruneDeadSteps()
{
    std::vector<bool> live(m_plan.values.size(), false);
    for (size_t i = 0; i < m_plan.values.size(); ++i)
        live[i] = m_plan.values[i].externalOutput >= 0;
    std::vector<ConvolutionPlan::Step> kept;
    for (auto step = m_plan.steps.rbegin(); step != m_plan.steps.rend(); ++step) {
        if (!live[size_t(step->output)])
            continue;
        for (int input : step->inputs)
            live[size_t(input)] = true;
        kept.push_back(*step);
    }
    // The kept steps were gathered last to first and are turned round to run in order.
    m_plan.steps.assign(kept.rbegin(), kept.rend());
}

// Moves the width of a kernel into the channels of a joined input, so that each pixel carries all
// the columns one output column needs. With 6 channels, width 224, a 3 x 3 kernel, stride 2 and
// pads of 1, the value becomes 18 channels by width 112 and the kernel 3 x 1. The filter's data
// and the step's output shape stay the same. A convolution that does not qualify is left as it
// was.
void Lowering::unfoldJoinedRows()
{
    for (size_t i = 0; i < m_plan.values.size(); ++i) {
        auto& value = m_plan.values[i];
        if (value.joins.empty())
            continue;
        std::vector<ConvolutionPlan::Step*> readers;
        for (auto& step : m_plan.steps) {
            if (std::find(step.inputs.begin(), step.inputs.end(), int(i)) != step.inputs.end())
                readers.push_back(&step);
        }
        // The value itself changes shape, so a second reader would find the wrong layout. Counting
        // is right only after pruning, when dropped steps no longer read anything.
        if (readers.size() != 1)
            continue;
        ConvolutionPlan::Step& step = *readers[0];
        // A kernel one pixel wide has no columns to unfold, and with groups the channels of the
        // columns would be divided wrongly.
        if (step.op != ConvolutionPlan::Op::Convolution || step.groups != 1 || step.kernel[1] < 2)
            continue;
        const int64_t outWidth = m_plan.values[size_t(step.output)].width;
        const int64_t channels = value.channels * int64_t(step.kernel[1]);
        if (!OnnxModelCheck::elementCount(std::vector<int64_t> { channels, value.height, outWidth }))
            continue;
        // OHWI filters need no change: a row of the kernel, [x][c], is the unfolded pixel's channels.
        value.columns = step.kernel[1];
        // The horizontal settings move to the value before the step's own are reset below. Only
        // the left pad, pads[3], is kept, since the right one is already accounted for in
        // outWidth.
        value.columnStride = step.stride[1];
        value.columnStep = step.dilation[1];
        value.columnPad = step.pads[3];
        value.channels = channels;
        value.width = outWidth;
        // The filter is now read as kernel columns times channels per pixel, so this must follow
        // the new channel count.
        step.groupInputChannels = size_t(value.channels);
        step.kernel[1] = 1;
        step.stride[1] = 1;
        step.dilation[1] = 1;
        step.pads[1] = 0;
        step.pads[3] = 0;
    }
}

// Registers the inputs, lowers the nodes, marks the outputs and then makes the two passes over the
// finished plan, in that order, since each stage reads what the one before it left.
Result<ConvolutionPlan> Lowering::run()
{
    for (size_t i = 0; i < m_model.inputs().size(); ++i) {
        const auto& desc = m_model.inputs()[i];
        // All later shapes are computed from these, so channels, height and width have to be
        // fixed. The batch dimension is not looked at.
        if (desc.shape.size() != 4 || desc.shape[1] < 1 || desc.shape[2] < 1 || desc.shape[3] < 1)
            return refuse("input \"" + desc.name + "\" has no fixed NCHW size");
        const int value = addValue(desc.name, desc.shape[1], desc.shape[2], desc.shape[3]);
        m_plan.values[size_t(value)].externalInput = int(i);
    }
    for (const auto& node : m_graph.graph().node()) {
        // The activation's output already belongs to the step that absorbed it; lowering it again
        // would look for an input that has no value.
        if (m_fused.count(&node))
            continue;
        const std::string& op = node.op_type();
        // An empty domain and "ai.onnx" both name the standard operator set. An operator of
        // another domain may share a name and mean something else.
        if (!node.domain().empty() && node.domain() != "ai.onnx")
            return refuse("unsupported operator " + describe(node));
        if (node.input_size() < 1 || node.output_size() < 1)
            return refuse(describe(node) + " has no input or no output");
        Result<void> lowered;
        if (op == "Conv" || op == "ConvTranspose") {
            lowered = lowerConvolution(node);
        } else if (op == "Concat") {
            lowered = lowerConcat(node);
        } else if (op == "Identity") {
            if (valueOf(node.input(0)) < 0 || m_graph.isGraphOutput(node.output(0)))
                return refuse(describe(node) + " is not between two lowered nodes");
            // An Identity costs no step: its readers are led to the value it passes on. A concat
            // held as parts has no such value and is refused above.
            m_alias[node.output(0)] = resolve(node.input(0));
        } else if (op == "Add" || op == "Relu" || op == "Clip" || op == "LeakyRelu" || op == "Sigmoid") {
            lowered = lowerElementwise(node);
        } else {
            return refuse("unsupported operator " + describe(node));
        }
        if (!lowered)
            return lowered.error();
    }
    for (size_t i = 0; i < m_model.outputs().size(); ++i) {
        const auto& name = m_model.outputs()[i].name;
        const int value = valueOf(name);
        if (value < 0)
            return refuse("output \"" + name + "\" is not produced by a lowered node");
        auto& info = m_plan.values[size_t(value)];
        // A value has room for one external role, so a model that returns an input unchanged, or
        // one tensor under two output names, is refused.
        if (info.externalInput >= 0 || info.externalOutput >= 0)
            return refuse("output \"" + name + "\" is an input or another output");
        info.externalOutput = int(i);
    }
    // Needs the output marks set just above, and has to come before the unfolding, which counts
    // readers.
    pruneDeadSteps();
    unfoldJoinedRows();
    return std::move(m_plan);
}

} // namespace

Result<ConvolutionPlan> lowerToPlan(const OnnxModel& model)
{
    Lowering lowering(model);
    return lowering.run();
}

// Lowers the model and adds its file name to an error, then holds each computed output shape
// against the declared one.
Result<ConvolutionPlan> lowerChecked(const OnnxModel& model)
{
    auto plan = lowerToPlan(model);
    if (!plan)
        return Error { plan.error().domain, plan.error().code,
            QString::fromStdString(model.fileName() + ": ") + plan.error().message };
    // The lowering computes every shape: the model's declared outputs must agree.
    for (const auto& value : plan.value().values) {
        if (value.externalOutput < 0)
            continue;
        const auto& declared = model.outputs()[size_t(value.externalOutput)];
        const std::vector<int64_t> actual { 1, value.channels, value.height, value.width };
        // The rank is tested first, so the loop does not read past a shorter shape. It starts at 1
        // because the batch is not compared, and a negative declared size accepts any: -1, 3, -1,
        // -1 fits every three-channel output.
        bool same = declared.shape.size() == 4;
        for (size_t d = 1; same && d < 4; ++d)
            same = declared.shape[d] < 0 || declared.shape[d] == actual[d];
        if (!same) {
            return Error { "platform.ml.XnnpackSession", 26,
                QString::fromStdString(model.fileName() + ": output \"" + declared.name + "\" comes out as "
                    + shapeText(actual) + " but the model declares " + shapeText(declared.shape)) };
        }
    }
    return plan;
}

} // namespace platform::ml
