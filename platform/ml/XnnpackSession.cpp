/*
 * Turns an ONNX model into a ready inference session, or measures the activation ranges that int8
 * sessions need. Both paths first lower the model to a plan, which is moved into a GraphSession.
 * Any step that fails ends the call with its error, so a caller never receives a half-built
 * session or partial ranges.
 */
#include "platform/ml/XnnpackSession.h"

#include "platform/ml/ConvolutionPlan.h"
#include "platform/ml/XnnpackGraphSession.h"
#include "platform/ml/XnnpackWeightPages.h"

#include <algorithm>
#include <limits>

namespace platform::ml {

using xnnpack::GraphSession;
using xnnpack::Mode;
using xnnpack::xnnError;

namespace {

Result<ConvolutionPlan> checkedPlan(const OnnxModel& model)
{
    // A function-local static runs this once per process, even with concurrent callers, and keeps
    // the status: after a failure each later call reports the same error without trying again.
    static const xnn_status initialised = xnn_initialize(xnnpack::weightPagesAllocator());
    if (initialised != xnn_status_success)
        return xnnError(ConvolutionPlan::unsupportedGraph, "XNNPACK does not run on this processor");
    return lowerChecked(model);
}

} // namespace

Result<std::unique_ptr<InferenceSession>> XnnpackSession::create(
    std::shared_ptr<const OnnxModel> model, const ModelManifest& manifest, const SessionOptions& options)
{
    auto plan = checkedPlan(*model);
    if (!plan)
        return plan.error();
    const bool int8 = options.precision == Precision::Int8;
    auto session
        = std::make_unique<GraphSession>(model, std::move(plan.value()), options, int8 ? Mode::Int8 : Mode::Fp32);
    // Quantising comes before prepare(), and only int8 reads the manifest.
    if (int8) {
        auto quantised = session->quantise(manifest);
        if (!quantised)
            return quantised.error();
    }
    auto prepared = session->prepare(1);
    if (!prepared)
        return prepared.error();
    return std::unique_ptr<InferenceSession>(std::move(session));
}

Result<std::map<std::string, std::pair<float, float>>> XnnpackSession::calibrate(std::shared_ptr<const OnnxModel> model,
    const std::vector<std::vector<Tensor>>& samples, const SessionOptions& options)
{
    if (samples.empty())
        return xnnError(27, model->fileName() + ": calibration needs at least one sample");
    auto plan = checkedPlan(*model);
    if (!plan)
        return plan.error();
    SessionOptions calibration = options;
    // Lifts the batch limit on a local copy, so samples may have a larger batch than the caller's
    // options allow.
    calibration.maxBatch = std::numeric_limits<int>::max();
    GraphSession session(model, std::move(plan.value()), calibration, Mode::Calibrate);
    for (const auto& sample : samples) {
        const int64_t batch = sample.empty() ? 1 : sample.front().shape[0];
        std::vector<std::vector<float>> buffers;
        buffers.reserve(session.outputs().size()); // the tensors below point into them
        std::vector<Tensor> out;
        for (const auto& desc : session.outputs()) {
            const auto& value = *std::find_if(session.plan().values.begin(), session.plan().values.end(),
                [&](const ConvolutionPlan::Value& v) { return v.externalOutput >= 0 && v.name == desc.name; });
            // Sized for the sample's own batch: 2 images of 3 x 96 x 96 take 55296 floats.
            buffers.emplace_back(size_t(batch * value.channels * value.height * value.width));
            out.push_back(Tensor { desc.name, buffers.back(), { batch, value.channels, value.height, value.width } });
        }
        // The outputs are discarded; the run matters for the ranges, which are read once after the
        // last sample.
        auto ran = session.run(sample, out);
        if (!ran)
            return ran.error();
    }
    std::map<std::string, std::pair<float, float>> ranges;
    // ranges() is parallel to the plan's values, so one index serves both.
    for (size_t i = 0; i < session.plan().values.size(); ++i)
        ranges[session.plan().values[i].name] = session.ranges()[i];
    return ranges;
}

} // namespace platform::ml
