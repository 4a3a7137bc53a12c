// Building a GraphSession's runtimes: the plan's values and steps defined as an XNNPACK subgraph.
#include "platform/ml/XnnpackGraphSession.h"

#include "platform/ml/OpenCvDnnSession.h"
#include "platform/ml/XnnpackSession.h"
#include "platform/ml/XnnpackWeightPages.h"

#include <algorithm>

namespace platform::ml::xnnpack {

GraphSession::GraphSession(
    std::shared_ptr<const OnnxModel> model, XnnpackPlan plan, const SessionOptions& options, Mode mode)
    : m_model(std::move(model))
    , m_plan(std::move(plan))
    , m_maxBatch(options.maxBatch)
    , m_mode(mode)
{
    const int threads = sessionThreads(options);
    if (threads > 1)
        m_pool.reset(pthreadpool_create(size_t(threads)));
    if (mode != Mode::Calibrate && options.maxBatch > 1 && threads > 1)
        m_laneCount = size_t(std::min(threads, options.maxBatch));
    m_laneExternals.resize(m_laneCount);
}

Result<void> GraphSession::defineStep(
    xnn_subgraph_t subgraph, size_t index, const std::vector<uint32_t>& inputIds, uint32_t output)
{
    const auto& step = m_plan.steps[index];
    xnn_status status = xnn_status_success;
    const uint32_t input = inputIds[0];
    switch (step.op) {
    case XnnpackPlan::Op::Convolution:
    case XnnpackPlan::Op::Deconvolution: {
        const size_t outChannels = step.groups * step.groupOutputChannels;
        const size_t filterDims[4] = { outChannels, step.kernel[0], step.kernel[1], step.groupInputChannels };
        const size_t biasDims[1] = { outChannels };
        uint32_t filter = XNN_INVALID_VALUE_ID, bias = XNN_INVALID_VALUE_ID;
        if (!int8Step(index)) {
            status = xnn_define_tensor_value(
                subgraph, xnn_datatype_fp32, 4, filterDims, step.filter, XNN_INVALID_VALUE_ID, 0, &filter);
            if (status == xnn_status_success && step.bias) {
                status = xnn_define_tensor_value(
                    subgraph, xnn_datatype_fp32, 1, biasDims, step.bias, XNN_INVALID_VALUE_ID, 0, &bias);
            }
        } else if (step.op == XnnpackPlan::Op::Convolution) {
            const QuantisedFilter& q = (*m_filters)[index];
            status = xnn_define_channelwise_quantized_tensor_value(subgraph, xnn_datatype_qcint8, q.filterScales.data(),
                4, 0, filterDims, q.filter.data(), XNN_INVALID_VALUE_ID, 0, &filter);
            if (status == xnn_status_success) {
                status = xnn_define_channelwise_quantized_tensor_value(subgraph, xnn_datatype_qcint32,
                    q.biasScales.data(), 1, 0, biasDims, q.bias.data(), XNN_INVALID_VALUE_ID, 0, &bias);
            }
        } else {
            const QuantisedFilter& q = (*m_filters)[index];
            status = xnn_define_quantized_tensor_value(subgraph, xnn_datatype_qint8, 0, q.filterScales[0], 4,
                filterDims, q.filter.data(), XNN_INVALID_VALUE_ID, 0, &filter);
            if (status == xnn_status_success) {
                status = xnn_define_quantized_tensor_value(subgraph, xnn_datatype_qint32, 0, q.biasScales[0], 1,
                    biasDims, q.bias.data(), XNN_INVALID_VALUE_ID, 0, &bias);
            }
        }
        if (status != xnn_status_success)
            break;
        if (step.op == XnnpackPlan::Op::Convolution) {
            status = xnn_define_convolution_2d(subgraph, step.pads[0], step.pads[1], step.pads[2], step.pads[3],
                step.kernel[0], step.kernel[1], step.stride[0], step.stride[1], step.dilation[0], step.dilation[1],
                step.groups, step.groupInputChannels, step.groupOutputChannels, step.outputMin, step.outputMax, input,
                filter, bias, output, 0);
        } else {
            status = xnn_define_deconvolution_2d(subgraph, step.pads[0], step.pads[1], step.pads[2], step.pads[3],
                step.adjustment[0], step.adjustment[1], step.kernel[0], step.kernel[1], step.stride[0], step.stride[1],
                step.dilation[0], step.dilation[1], step.groups, step.groupInputChannels, step.groupOutputChannels,
                step.outputMin, step.outputMax, input, filter, bias, output, 0);
        }
        break;
    }
    case XnnpackPlan::Op::Add:
        status = xnn_define_add2(subgraph, step.outputMin, step.outputMax, input, inputIds[1], output, 0);
        break;
    case XnnpackPlan::Op::Clamp:
        status = xnn_define_clamp(subgraph, step.outputMin, step.outputMax, input, output, 0);
        break;
    case XnnpackPlan::Op::LeakyRelu:
        status = xnn_define_leaky_relu(subgraph, step.slope, input, output, 0);
        break;
    case XnnpackPlan::Op::Sigmoid:
        status = xnn_define_sigmoid(subgraph, input, output, 0);
        break;
    }
    if (status != xnn_status_success) {
        return xnnError(XnnpackSession::unsupportedGraph,
            "XNNPACK refuses the node producing \"" + m_plan.values[size_t(step.output)].name + "\"");
    }
    return {};
}

Result<std::unique_ptr<InferenceSession>> GraphSession::sibling(const SessionOptions& options)
{
    if (m_mode == Mode::Calibrate)
        return xnnError(23, m_model->fileName() + ": a calibration session has no siblings");
    if (options.maxBatch < 1)
        return xnnError(23, m_model->fileName() + ": maxBatch must be at least 1");
    // The plan's copy shares its filters; the int8 ones are shared as they are.
    auto session = std::make_unique<GraphSession>(m_model, m_plan, options, m_mode);
    session->m_quantisation = m_quantisation;
    session->m_filters = m_filters;
    session->m_int8Steps = m_int8Steps;
    auto prepared = session->prepare(1);
    if (!prepared)
        return prepared.error();
    return std::unique_ptr<InferenceSession>(std::move(session));
}

Result<void> GraphSession::prepare(int64_t batch)
{
    if (m_runtimes.count(batch))
        return {};
    auto built = build(batch, m_pool.get());
    if (!built)
        return built.error();
    m_runtimes.emplace(batch, std::move(built.value()));
    return {};
}

Result<void> GraphSession::prepareLanes()
{
    while (m_lanes.size() < m_laneCount) {
        auto built = build(1, nullptr);
        if (!built)
            return built.error();
        m_lanes.push_back(std::move(built.value()));
    }
    return {};
}

Result<GraphSession::Runtime> GraphSession::build(int64_t batch, pthreadpool_t pool)
{
    xnn_subgraph_t raw = nullptr;
    if (xnn_create_subgraph(externalIds(), 0, &raw) != xnn_status_success)
        return xnnError(20, "cannot create an XNNPACK subgraph");
    std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(raw);
    Runtime runtime;
    const bool int8 = m_mode == Mode::Int8;
    // Int8: convolutions and adds produce int8 values; the other steps and the model's inputs and
    // outputs are float32. A value read in the other type gets a converted copy, made once.
    std::vector<bool> quantised(m_plan.values.size(), false);
    if (int8) {
        for (size_t s = 0; s < m_plan.steps.size(); ++s)
            quantised[size_t(m_plan.steps[s].output)] = int8Step(s);
    }
    std::vector<uint32_t> ids(m_plan.values.size(), XNN_INVALID_VALUE_ID);
    std::vector<uint32_t> converted(m_plan.values.size(), XNN_INVALID_VALUE_ID);
    std::vector<uint32_t> floatOutputs(m_plan.values.size(), XNN_INVALID_VALUE_ID);
    auto dimsOf = [&](size_t i) {
        const auto& value = m_plan.values[i];
        return std::array<size_t, 4> { size_t(batch), size_t(value.height), size_t(value.width),
            size_t(value.channels) };
    };
    auto define = [&](size_t i, bool asInt8, uint32_t external, uint32_t flags, uint32_t* id) {
        const auto dims = dimsOf(i);
        if (asInt8) {
            return xnn_define_quantized_tensor_value(subgraph.get(), xnn_datatype_qint8, m_quantisation[i].zeroPoint,
                m_quantisation[i].scale, 4, dims.data(), nullptr, external, flags, id);
        }
        return xnn_define_tensor_value(subgraph.get(), xnn_datatype_fp32, 4, dims.data(), nullptr, external, flags, id);
    };
    for (size_t i = 0; i < m_plan.values.size(); ++i) {
        const auto& value = m_plan.values[i];
        uint32_t external = XNN_INVALID_VALUE_ID, flags = 0;
        if (value.externalInput >= 0) {
            external = uint32_t(value.externalInput);
            flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
        } else if (value.externalOutput >= 0) {
            external = uint32_t(inputs().size() + size_t(value.externalOutput));
            flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        } else if (m_mode == Mode::Calibrate) {
            external = uint32_t(inputs().size() + outputs().size() + i);
            flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        }
        xnn_status status;
        if (quantised[i] && external != XNN_INVALID_VALUE_ID) {
            // An int8 model output: computed in int8, converted into the float32 external.
            status = define(i, true, XNN_INVALID_VALUE_ID, 0, &ids[i]);
            if (status == xnn_status_success)
                status = define(i, false, external, flags, &floatOutputs[i]);
        } else {
            status = define(i, quantised[i], external, flags, &ids[i]);
        }
        if (status != xnn_status_success)
            return xnnError(21, "cannot define value \"" + value.name + "\"");
        const bool staged = value.channels > 1 || (value.externalInput < 0 && value.externalOutput < 0);
        if (external != XNN_INVALID_VALUE_ID && staged)
            runtime.staging[external].resize(size_t(batch * value.height * value.width * value.channels));
    }
    auto read = [&](int value, bool asInt8) -> Result<uint32_t> {
        const size_t i = size_t(value);
        if (quantised[i] == asInt8)
            return ids[i];
        if (converted[i] == XNN_INVALID_VALUE_ID) {
            if (asInt8 && !(m_quantisation[i].scale > 0))
                return xnnError(21, "no int8 scale for \"" + m_plan.values[i].name + "\"");
            if (define(i, asInt8, XNN_INVALID_VALUE_ID, 0, &converted[i]) != xnn_status_success
                || xnn_define_convert(subgraph.get(), ids[i], converted[i], 0) != xnn_status_success)
                return xnnError(21, "cannot convert value \"" + m_plan.values[i].name + "\"");
        }
        return converted[i];
    };
    for (size_t s = 0; s < m_plan.steps.size(); ++s) {
        const auto& step = m_plan.steps[s];
        std::vector<uint32_t> inputIds;
        for (int input : step.inputs) {
            auto id = read(input, int8Step(s));
            if (!id)
                return id.error();
            inputIds.push_back(id.value());
        }
        auto defined = defineStep(subgraph.get(), s, inputIds, ids[size_t(step.output)]);
        if (!defined)
            return defined.error();
        const uint32_t floatOutput = floatOutputs[size_t(step.output)];
        if (floatOutput != XNN_INVALID_VALUE_ID
            && xnn_define_convert(subgraph.get(), ids[size_t(step.output)], floatOutput, 0) != xnn_status_success)
            return xnnError(21, "cannot convert output \"" + m_plan.values[size_t(step.output)].name + "\"");
    }
    xnn_runtime_t created = nullptr;
    // The filters it packs go onto the copy the model's other runtimes hold, if any.
    WeightPagesScope pages;
    // Yielding workers keeps idle pool threads from spinning against the audio threads.
    if (xnn_create_runtime_v2(subgraph.get(), pool, XNN_FLAG_YIELD_WORKERS, &created) != xnn_status_success)
        return xnnError(22, "cannot create the XNNPACK runtime for batch " + std::to_string(batch));
    runtime.runtime.reset(created);
    pages.fold();
    return runtime;
}

} // namespace platform::ml::xnnpack
