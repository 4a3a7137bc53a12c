// Int8 for the oneDNN session: each value's form from the manifest, the filters quantised once.
#include "platform/ml/DnnlQuantise.h"

#include "platform/ml/PlanScales.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ml::onednn {

namespace {

// Zero stays exact (the padding, and what a ReLU clamps to): values that cannot go below zero are
// u8, the others s8 symmetric around zero, so no step needs a zero point.
std::optional<Form> formOf(const ModelManifest& manifest, const ConvolutionPlan& plan, size_t value, bool nonNegative)
{
    auto checked = [](DataType type, float scale) -> std::optional<Form> {
        if (!std::isfinite(scale) || !(scale > 0))
            return std::nullopt;
        return Form { type, std::max(scale, minimumScale) };
    };
    if (const auto range = manifestRange(manifest, plan, value)) {
        const float lo = std::min(range->first, 0.0f), hi = std::max(range->second, 0.0f);
        if (range->first >= 0)
            return checked(DataType::u8, hi / 255.0f);
        return checked(DataType::s8, std::max(-lo, hi) / 127.0f);
    }
    if (const auto scale = manifestScale(manifest, plan, value))
        return checked(nonNegative ? DataType::u8 : DataType::s8, *scale);
    return std::nullopt;
}

} // namespace

float quantiseFilterRow(std::span<const float> row, size_t channels, bool pairs, std::span<int8_t> weights)
{
    float peak = 0, pairPeak = 0;
    for (size_t k = 0; k < row.size(); ++k) {
        peak = std::max(peak, std::abs(row[k]));
        if (pairs && k % channels % 2 == 0)
            pairPeak
                = std::max(pairPeak, std::abs(row[k]) + (k % channels + 1 < channels ? std::abs(row[k + 1]) : 0.0f));
    }
    // An all-zero filter: any scale gives zeros.
    const float scale = peak > std::numeric_limits<float>::min() ? std::max(peak / 127.0f, pairPeak / 128.0f) : 1.0f;
    for (size_t k = 0; k < row.size(); ++k)
        weights[k] = int8_t(std::clamp(std::nearbyint(row[k] / scale), -127.0f, 127.0f));
    if (!pairs)
        return scale;
    // Two weights whose sum the scale holds to 128 may each round up and come to 129: the one that
    // rounding moved further from its value goes a step towards zero.
    for (size_t k = 0; k + 1 < row.size(); ++k) {
        if (k % channels % 2 != 0 || k % channels + 1 >= channels)
            continue;
        while (std::abs(int(weights[k])) + std::abs(int(weights[k + 1])) > 128) {
            const float upA = std::abs(float(weights[k])) - std::abs(row[k] / scale);
            const float upB = std::abs(float(weights[k + 1])) - std::abs(row[k + 1] / scale);
            int8_t& w = upA >= upB ? weights[k] : weights[k + 1];
            w = int8_t(w > 0 ? w - 1 : w + 1);
        }
    }
    return scale;
}

Result<void> quantiseModel(SharedModel& shared, const ModelManifest& manifest, bool vnni)
{
    const ConvolutionPlan& plan = shared.plan;
    const auto nonNegative = nonNegativeValues(plan);
    const auto needed = int8Values(plan);
    shared.quantised.assign(plan.values.size(), Form {});
    for (size_t i = 0; i < plan.values.size(); ++i) {
        if (!needed[i])
            continue;
        const auto form = formOf(manifest, plan, i, nonNegative[i]);
        if (!form) {
            return dnnlError(ConvolutionPlan::missingScales,
                shared.model->fileName() + ": no usable int8 activation scale for \"" + plan.values[i].name + "\"");
        }
        shared.quantised[i] = *form;
    }
    shared.filters.assign(plan.steps.size(), SharedModel::Filter {});
    for (size_t s = 0; s < plan.steps.size(); ++s) {
        const auto& step = plan.steps[s];
        if (step.op != ConvolutionPlan::Op::Convolution && step.op != ConvolutionPlan::Op::Deconvolution)
            continue;
        const size_t outChannels = step.groups * step.groupOutputChannels;
        const size_t perChannel = step.kernel[0] * step.kernel[1] * step.groupInputChannels;
        // NaN or infinity has no int8 step (and casting it is undefined): such a model runs fp32.
        const bool finite = std::all_of(step.filter, step.filter + outChannels * perChannel, [](float v) {
            return std::isfinite(v);
        }) && (!step.bias || std::all_of(step.bias, step.bias + outChannels, [](float v) { return std::isfinite(v); }));
        if (!finite) {
            return dnnlError(ConvolutionPlan::nonFiniteWeights,
                shared.model->fileName() + ": the weights of \"" + plan.values[size_t(step.output)].name
                    + "\" are not all finite");
        }
        SharedModel::Filter& filter = shared.filters[s];
        filter.weights.resize(outChannels * perChannel);
        filter.scales.resize(outChannels);
        filter.bias.assign(outChannels, 0.0f);
        const Form input = shared.quantised[size_t(step.inputs[0])];
        const float inputScale = input.scale;
        // Without VNNI the kernels sum the products of two neighbouring input channels (of one
        // kernel tap) in 16 bits: reading u8, two such weights may come to 128 at most (255 x 128
        // fits). Reading s8, oneDNN halves the filter itself.
        const bool pairs = !vnni && input.type == DataType::u8;
        for (size_t o = 0; o < outChannels; ++o) {
            const float scale = quantiseFilterRow({ step.filter + o * perChannel, perChannel }, step.groupInputChannels,
                pairs, { filter.weights.data() + o * perChannel, perChannel });
            filter.scales[o] = scale;
            // Added to the accumulator, whose unit is the input's scale times the filter's.
            if (step.bias) {
                const double bias = double(step.bias[o]) / (double(inputScale) * double(scale));
                filter.bias[o] = std::isfinite(bias) ? float(bias) : 0.0f;
            }
        }
    }
    return {};
}

} // namespace platform::ml::onednn
