// Int8 quantisation of a GraphSession: activation scales from the manifest, int8 filters and biases.
#include "platform/ml/PlanScales.h"
#include "platform/ml/XnnpackGraphSession.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace platform::ml::xnnpack {

// Turns the float plan into int8 data in three passes: a scale and zero point per value, then a
// filter and bias per convolution, then release of float weights that are no longer needed. The
// order matters, because a bias scale is built from the scale its step's input got in the first
// pass. A value without a usable scale, or a weight that is not finite, ends the call with an
// error. Once the float weights are released the steps have no filter left to read, so the work is
// done once per plan.
Result<void> GraphSession::quantise(const ModelManifest& manifest)
{
    const auto nonNegative = nonNegativeValues(m_plan);
    m_quantisation.assign(m_plan.values.size(), Quantisation {});
    m_int8Steps.assign(m_plan.steps.size(), false);
    for (size_t s = 0; s < m_plan.steps.size(); ++s)
        m_int8Steps[s] = isInt8Op(m_plan.steps[s].op);
    const std::vector<bool> needed = int8Values(m_plan);
    for (size_t i = 0; i < m_plan.values.size(); ++i) {
        // Values no int8 step needs keep scale 0 and do not have to appear in the manifest.
        if (!needed[i])
            continue;
        const std::string& name = m_plan.values[i].name;
        const auto range = manifestRange(manifest, m_plan, i);
        if (range) {
            // Zero stays exact: it is the padding and what a ReLU clamps to.
            const float lo = std::min(range->first, 0.0f), hi = std::max(range->second, 0.0f);
            // A range of -1 to 3 gives scale 4/255, about 0.0157, and zero point -128 + 63.75,
            // rounded to -64. The floor keeps a range of only zeros from dividing by 0 on the next
            // line.
            const float scale = std::max((hi - lo) / 255.0f, minimumScale);
            if (std::isfinite(scale)) {
                const long zeroPoint = std::clamp(std::lround(-128.0f - lo / scale), -128L, 127L);
                m_quantisation[i] = Quantisation { scale, int32_t(zeroPoint) };
                continue;
            }
        } else if (auto scale = manifestScale(manifest, m_plan, i)) {
            if (std::isfinite(*scale) && *scale > 0) {
                // With only a scale known, a value that cannot go negative spends all 256 steps
                // above zero: scale 0.1 covers 0 to 25.5 rather than -12.8 to 12.7.
                m_quantisation[i] = Quantisation { *scale, nonNegative[i] ? -128 : 0 };
                continue;
            }
        }
        return xnnError(ConvolutionPlan::missingScales,
            m_model->fileName() + ": no usable int8 activation scale for \"" + name + "\"");
    }
    auto filters = std::make_shared<std::vector<QuantisedFilter>>(m_plan.steps.size());
    for (size_t s = 0; s < m_plan.steps.size(); ++s) {
        const auto& step = m_plan.steps[s];
        // Skipped steps leave an empty entry, so the list is still indexed by step.
        if (!m_int8Steps[s] || step.op == ConvolutionPlan::Op::Add)
            continue;
        const size_t outChannels = step.groups * step.groupOutputChannels;
        // Weights of one output channel lie next to each other, so channel o starts at o *
        // perChannel.
        const size_t perChannel = step.kernel[0] * step.kernel[1] * step.groupInputChannels;
        const bool perTensor = step.op == ConvolutionPlan::Op::Deconvolution;
        // NaN or infinity has no int8 step (and casting it is undefined): such a model runs fp32.
        const bool finite = std::all_of(step.filter, step.filter + outChannels * perChannel, [](float v) {
            return std::isfinite(v);
        }) && (!step.bias || std::all_of(step.bias, step.bias + outChannels, [](float v) { return std::isfinite(v); }));
        if (!finite) {
            return xnnError(ConvolutionPlan::nonFiniteWeights,
                m_model->fileName() + ": the weights of \"" + m_plan.values[size_t(step.output)].name
                    + "\" are not all finite");
        }
        QuantisedFilter& q = (*filters)[s];
        q.filter.resize(outChannels * perChannel);
        q.filterScales.assign(perTensor ? 1 : outChannels, 0.0f);
        for (size_t o = 0; o < outChannels; ++o) {
            float peak = 0;
            for (size_t k = 0; k < perChannel; ++k)
                peak = std::max(peak, std::abs(step.filter[o * perChannel + k]));
            // For a deconvolution every channel raises the same scale, which ends at the largest
            // peak. A peak of 0.635 gives 0.005.
            float& scale = q.filterScales[perTensor ? 0 : o];
            scale = std::max(scale, peak / 127.0f);
        }
        for (float& scale : q.filterScales) {
            if (!(scale > std::numeric_limits<float>::min()))
                scale = 1.0f; // an all-zero filter: any scale gives zeros
        }
        for (size_t o = 0; o < outChannels; ++o) {
            const float scale = q.filterScales[perTensor ? 0 : o];
            for (size_t k = 0; k < perChannel; ++k) {
                const float v = std::nearbyint(step.filter[o * perChannel + k] / scale);
                // Filters have no zero point, so -128 stays unused and the range is symmetric.
                q.filter[o * perChannel + k] = int8_t(std::clamp(v, -127.0f, 127.0f));
            }
        }
        // The bias is added to the int32 accumulator: its scale is the input's times the filter's.
        const float inputScale = m_quantisation[size_t(step.inputs[0])].scale;
        q.biasScales.resize(q.filterScales.size());
        for (size_t i = 0; i < q.filterScales.size(); ++i)
            q.biasScales[i] = inputScale * q.filterScales[i];
        q.bias.assign(outChannels, 0);
        if (step.bias) {
            for (size_t o = 0; o < outChannels; ++o) {
                // Input scale 0.02 and filter scale 0.005 make a bias step of 0.0001, so a bias of
                // 0.5 becomes 5000. The clamp keeps the cast to int32 defined when the quotient is
                // huge or infinite.
                const double v = std::nearbyint(double(step.bias[o]) / q.biasScales[perTensor ? 0 : o]);
                // 0 / 0 when both underflow: the bias is 0.
                q.bias[o] = std::isnan(v) ? 0 : int32_t(std::clamp(v, -2147483647.0, 2147483647.0));
            }
        }
    }
    m_filters = std::move(filters);
    // Int8 sessions keep only the quantised copy of the filters they do not run in fp32.
    bool floatFilters = false;
    // The weights are released as a whole, so a single fp32 step with a filter keeps them all.
    for (size_t s = 0; s < m_plan.steps.size(); ++s)
        floatFilters = floatFilters || (m_plan.steps[s].filter && !m_int8Steps[s]);
    if (!floatFilters) {
        for (auto& step : m_plan.steps) {
            step.filter = nullptr;
            step.bias = nullptr;
        }
        m_plan.weights.reset();
    }
    return {};
}

} // namespace platform::ml::xnnpack
