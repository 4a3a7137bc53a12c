/*
 * Checks one node at a time, against the ONNX operator schemas for its inputs and outputs and
 * against fixed ranges for its window attributes. Nothing is kept between calls: the caller passes
 * the opset, the spatial rank if it knows one, and the text that names the node in messages. The
 * window check compares the lists with each other as well, and takes the rank from the first one
 * present when the caller gives none.
 */
#include "platform/ml/OnnxNodeCheck.h"

#include "platform/ml/OnnxModelCheck.h"
#include "platform/ml/OnnxTensorCheck.h"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include <onnx/defs/schema.h>

namespace platform::ml::onnxcheck {

namespace {

// INT_MAX is how a schema says that there is no upper limit.
std::string arity(int lo, int hi)
{
    if (lo == hi)
        return std::to_string(lo);
    if (hi == INT_MAX)
        return "at least " + std::to_string(lo);
    return std::to_string(lo) + " to " + std::to_string(hi);
}

} // namespace

std::string nodeText(const onnx::NodeProto& node, int index)
{
    std::string id = node.name();
    // Messages are built before checkArity() has run, so a node without outputs must still get a
    // name: an unnamed eighth Conv with none reads Conv "#7".
    if (id.empty())
        id = node.output_size() > 0 && !node.output(0).empty() ? node.output(0) : "#" + std::to_string(index);
    return node.op_type() + " \"" + id + "\"";
}

bool isDefaultDomain(const std::string& domain)
{
    return domain.empty() || domain == "ai.onnx";
}

// Returns the first match, or null if the node has none. The pointer refers into the node and is
// valid only as long as the node is.
const onnx::AttributeProto* attributeOf(const onnx::NodeProto& node, const std::string& name)
{
    for (const auto& a : node.attribute()) {
        if (a.name() == name)
            return &a;
    }
    return nullptr;
}

Result<void> checkArity(const onnx::NodeProto& node, const std::string& text, int opset)
{
    // Applies to every domain, and so comes before the return for operators without a schema here.
    if (node.output_size() == 0 || node.output(0).empty())
        return invalid(text + " has no output");
    if (!isDefaultDomain(node.domain()))
        return {};
    // Finds the newest schema not above the model's opset. If the operator appeared only later,
    // the fallback judges it by its latest schema.
    const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(node.op_type(), opset, "");
    if (!schema)
        schema = onnx::OpSchemaRegistry::Schema(node.op_type(), "");
    if (!schema)
        return {}; // an operator ONNX does not know: the backends refuse it by name
    if (node.input_size() < schema->min_input() || node.input_size() > schema->max_input()) {
        return invalid(text + " has " + std::to_string(node.input_size()) + " inputs, takes "
            + arity(schema->min_input(), schema->max_input()));
    }
    if (node.output_size() < schema->min_output() || node.output_size() > schema->max_output()) {
        return invalid(text + " has " + std::to_string(node.output_size()) + " outputs, makes "
            + arity(schema->min_output(), schema->max_output()));
    }
    const auto& formals = schema->inputs();
    for (int i = 0; i < node.input_size() && !formals.empty(); ++i) {
        // A variadic formal comes last and covers all further inputs, so input 4 of a Concat,
        // which has a single formal, is judged by formal 0.
        const auto& formal = formals[std::min(size_t(i), formals.size() - 1)];
        if (formal.GetOption() != onnx::OpSchema::Optional && node.input(i).empty())
            return invalid(text + " lacks its input " + std::to_string(i));
    }
    return {};
}

Result<void> checkWindow(const onnx::NodeProto& node, const std::string& text, std::optional<size_t> rank)
{
    struct Rule {
        // perAxis is the number of values for each spatial axis: pads has a begin and an end, so
        // 2.
        const char* name;
        size_t perAxis;
        int64_t lowest;
    };
    static constexpr Rule rules[] = { { "kernel_shape", 1, 1 }, { "strides", 1, 1 }, { "dilations", 1, 1 },
        { "pads", 2, 0 }, { "output_padding", 1, 0 } };
    std::map<std::string, std::vector<int64_t>> lists;
    for (const auto& rule : rules) {
        const auto* a = attributeOf(node, rule.name);
        if (!a)
            continue;
        if (a->type() != onnx::AttributeProto::INTS)
            return invalid(text + ": " + rule.name + " is not a list of integers");
        auto& values = lists[rule.name] = std::vector<int64_t>(a->ints().begin(), a->ints().end());
        // Without weights the first list sets the rank the others must have.
        const size_t axes = rank.value_or(values.size() / rule.perAxis);
        rank = axes;
        const bool inRange = std::all_of(values.begin(), values.end(),
            [&](int64_t v) { return v >= rule.lowest && v <= OnnxModelCheck::maxWindow; });
        // An empty list gives 0 axes and is refused. Without a known rank, pads of 3 values give 3
        // / 2 = 1 axis, which wants 2 values, so an odd length fails as well.
        if (!inRange || values.size() != axes * rule.perAxis || axes == 0) {
            return invalid(text + ": " + rule.name + " " + listText(values) + " are not "
                + std::to_string(std::max<size_t>(axes, 1) * rule.perAxis) + " values from "
                + std::to_string(rule.lowest) + " to " + std::to_string(OnnxModelCheck::maxWindow));
        }
    }
    if (auto padding = lists.find("output_padding"); padding != lists.end()) {
        for (size_t i = 0; i < padding->second.size(); ++i) {
            // Indexing by i is in bounds because the loop above held all the lists to the same
            // rank. A missing list means 1 on each axis: output_padding 1 passes with stride 2 but
            // not with stride and dilation both 1.
            const int64_t stride = lists.count("strides") ? lists["strides"][i] : 1;
            const int64_t dilation = lists.count("dilations") ? lists["dilations"][i] : 1;
            if (padding->second[i] >= std::max(stride, dilation))
                return invalid(
                    text + ": output_padding " + listText(padding->second) + " is not below the strides or dilations");
        }
    }
    return {};
}

} // namespace platform::ml::onnxcheck
