/*
 * Looks up the int8 ranges and scales of a plan's values in a manifest and works out which values
 * need one. Both lookups go through manifestEntry and differ only in the map they read and in how
 * they combine the parts of a joined value. The functions that return flags read the plan's steps
 * alone and index their result like plan.values.
 */
#include "platform/ml/PlanScales.h"

#include <algorithm>

namespace platform::ml {

namespace {

// The value's own entry wins over its parts. Without one, each part must have an entry, since a
// range built from some of them could be too narrow: [-1, 2] and [0, 5] give [-1, 5]. A value with
// neither entry nor parts gives nothing.
template <typename Map, typename Combine>
std::optional<typename Map::mapped_type> manifestEntry(
    const Map& map, const ConvolutionPlan& plan, size_t i, Combine combine)
{
    const auto& value = plan.values[i];
    if (auto found = map.find(value.name); found != map.end())
        return found->second;
    std::optional<typename Map::mapped_type> joined;
    for (const int part : value.joins) {
        auto found = map.find(plan.values[size_t(part)].name);
        if (found == map.end())
            return std::nullopt;
        joined = joined ? combine(*joined, found->second) : found->second;
    }
    return joined;
}

} // namespace

bool isInt8Op(ConvolutionPlan::Op op)
{
    return op == ConvolutionPlan::Op::Convolution || op == ConvolutionPlan::Op::Deconvolution
        || op == ConvolutionPlan::Op::Add;
}

std::vector<bool> int8Values(const ConvolutionPlan& plan)
{
    std::vector<bool> needed(plan.values.size(), false);
    for (const auto& step : plan.steps) {
        if (!isInt8Op(step.op))
            continue;
        needed[size_t(step.output)] = true;
        for (int input : step.inputs)
            needed[size_t(input)] = true;
    }
    return needed;
}

std::vector<bool> nonNegativeValues(const ConvolutionPlan& plan)
{
    std::vector<bool> result(plan.values.size(), false);
    // A value that no step writes keeps its false.
    for (const auto& step : plan.steps)
        result[size_t(step.output)] = step.outputMin >= 0 || step.op == ConvolutionPlan::Op::Sigmoid;
    return result;
}

std::optional<std::pair<float, float>> manifestRange(
    const ModelManifest& manifest, const ConvolutionPlan& plan, size_t value)
{
    return manifestEntry(manifest.activationRanges, plan, value,
        [](auto a, auto b) { return std::make_pair(std::min(a.first, b.first), std::max(a.second, b.second)); });
}

std::optional<float> manifestScale(const ModelManifest& manifest, const ConvolutionPlan& plan, size_t value)
{
    return manifestEntry(manifest.activationScales, plan, value, [](float a, float b) { return std::max(a, b); });
}

} // namespace platform::ml
