#include "platform/ml/XnnpackSession.h"

#include "platform/ml/OpenCvDnnSession.h"
#include "platform/ml/XnnpackLowering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <pthreadpool.h>
#include <xnnpack.h>

namespace platform::ml {

namespace {

constexpr const char* errorDomain = "platform.ml.XnnpackSession";

Error xnnError(int64_t code, const std::string& what)
{
    return Error { errorDomain, code, QString::fromStdString(what) };
}

struct SubgraphDeleter {
    void operator()(xnn_subgraph_t subgraph) const { xnn_delete_subgraph(subgraph); }
};
struct RuntimeDeleter {
    void operator()(xnn_runtime_t runtime) const { xnn_delete_runtime(runtime); }
};
struct PoolDeleter {
    void operator()(pthreadpool_t pool) const { pthreadpool_destroy(pool); }
};

// How a session runs its plan: float32, int8 with calibrated scales, or float32 with every
// intermediate value exposed so a calibration pass can read its range.
enum class Mode { Fp32, Int8, Calibrate };

struct Quantisation {
    float scale = 0;
    int32_t zeroPoint = 0;
};

bool isQuantisedOp(XnnpackPlan::Op op)
{
    return op == XnnpackPlan::Op::Convolution || op == XnnpackPlan::Op::Deconvolution || op == XnnpackPlan::Op::Add;
}

// Values that cannot go below zero use the whole unsigned range (zero point -128); the others are
// symmetric around zero.
std::vector<bool> nonNegativeValues(const XnnpackPlan& plan)
{
    std::vector<bool> result(plan.values.size(), false);
    for (const auto& step : plan.steps)
        result[size_t(step.output)] = step.outputMin >= 0 || step.op == XnnpackPlan::Op::Sigmoid;
    return result;
}

class Session final : public InferenceSession {
public:
    Session(std::shared_ptr<const OnnxModel> model, XnnpackPlan plan, const SessionOptions& options, Mode mode)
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

    const std::vector<TensorDesc>& inputs() const override { return m_model->inputs(); }
    const std::vector<TensorDesc>& outputs() const override { return m_model->outputs(); }
    std::string_view backendName() const override { return m_mode == Mode::Int8 ? "XNNPACK int8" : "XNNPACK"; }

    // Int8: takes each value's scale from `scales` and quantises the filters once.
    Result<void> quantise(const ModelManifest& manifest);
    Result<void> prepare(int64_t batch);
    Result<void> run(std::span<const Tensor> in, std::span<Tensor> out) override;

    // Calibrate: the range of every value over the runs so far.
    const std::vector<std::pair<float, float>>& ranges() const { return m_ranges; }
    const XnnpackPlan& plan() const { return m_plan; }

private:
    struct Runtime {
        std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime;
        std::map<uint32_t, std::vector<float>> staging; // NHWC copies of multi-channel externals
    };
    // A convolution's int8 filter (per output channel, or one scale for a deconvolution: this
    // XNNPACK has no per-channel int8 deconvolution) and its int32 bias.
    struct QuantisedFilter {
        std::vector<int8_t> filter;
        std::vector<float> filterScales;
        std::vector<int32_t> bias;
        std::vector<float> biasScales;
    };

    uint32_t externalIds() const
    {
        const size_t ids = inputs().size() + outputs().size() + (m_mode == Mode::Calibrate ? m_plan.values.size() : 0);
        return uint32_t(ids);
    }
    Result<Runtime> build(int64_t batch, pthreadpool_t pool);
    Result<void> prepareLanes();
    Result<void> runOn(Runtime& runtime, std::vector<xnn_external_value>& externals, std::span<const Tensor> in,
        std::span<Tensor> out, int64_t first, int64_t batch);
    bool int8Step(size_t step) const { return m_mode == Mode::Int8 && m_int8Steps[step]; }
    Result<void> defineStep(
        xnn_subgraph_t subgraph, size_t index, const std::vector<uint32_t>& inputIds, uint32_t output);

    std::shared_ptr<const OnnxModel> m_model;
    XnnpackPlan m_plan;
    int m_maxBatch;
    Mode m_mode;
    std::unique_ptr<pthreadpool, PoolDeleter> m_pool;
    std::map<int64_t, Runtime> m_runtimes;
    std::vector<xnn_external_value> m_externals;
    // Batches run frame by frame on lanes: single-threaded runtimes, one per thread.
    size_t m_laneCount = 0;
    std::vector<Runtime> m_lanes;
    std::vector<std::vector<xnn_external_value>> m_laneExternals;
    std::vector<Quantisation> m_quantisation; // per value, Int8
    std::vector<QuantisedFilter> m_filters; // per step, Int8
    std::vector<bool> m_int8Steps; // per step, Int8: false for steps that stay fp32
    std::vector<std::pair<float, float>> m_ranges; // per value, Calibrate
};

Result<void> Session::quantise(const ModelManifest& manifest)
{
    const auto nonNegative = nonNegativeValues(m_plan);
    m_quantisation.assign(m_plan.values.size(), Quantisation {});
    m_int8Steps.assign(m_plan.steps.size(), false);
    for (size_t s = 0; s < m_plan.steps.size(); ++s)
        m_int8Steps[s] = isQuantisedOp(m_plan.steps[s].op);
    std::vector<bool> needed(m_plan.values.size(), false);
    for (size_t s = 0; s < m_plan.steps.size(); ++s) {
        const auto& step = m_plan.steps[s];
        if (!m_int8Steps[s])
            continue;
        needed[size_t(step.output)] = true;
        for (int input : step.inputs)
            needed[size_t(input)] = true;
    }
    for (size_t i = 0; i < m_plan.values.size(); ++i) {
        if (!needed[i])
            continue;
        const std::string& name = m_plan.values[i].name;
        if (auto range = manifest.activationRanges.find(name); range != manifest.activationRanges.end()) {
            // Zero stays exact: it is the padding and what a ReLU clamps to.
            const float lo = std::min(range->second.first, 0.0f), hi = std::max(range->second.second, 0.0f);
            const float scale = std::max((hi - lo) / 255.0f, XnnpackSession::minimumScale);
            if (std::isfinite(scale)) {
                const long zeroPoint = std::clamp(std::lround(-128.0f - lo / scale), -128L, 127L);
                m_quantisation[i] = Quantisation { scale, int32_t(zeroPoint) };
                continue;
            }
        } else if (auto scale = manifest.activationScales.find(name); scale != manifest.activationScales.end()) {
            if (std::isfinite(scale->second) && scale->second > 0) {
                m_quantisation[i] = Quantisation { scale->second, nonNegative[i] ? -128 : 0 };
                continue;
            }
        }
        return xnnError(XnnpackSession::missingScales,
            m_model->fileName() + ": no usable int8 activation scale for \"" + name + "\"");
    }
    m_filters.assign(m_plan.steps.size(), QuantisedFilter {});
    for (size_t s = 0; s < m_plan.steps.size(); ++s) {
        const auto& step = m_plan.steps[s];
        if (!m_int8Steps[s] || step.op == XnnpackPlan::Op::Add)
            continue;
        const size_t outChannels = step.groups * step.groupOutputChannels;
        const size_t perChannel = step.kernel[0] * step.kernel[1] * step.groupInputChannels;
        const bool perTensor = step.op == XnnpackPlan::Op::Deconvolution;
        // NaN or infinity has no int8 step (and casting it is undefined): such a model runs fp32.
        const bool finite = std::all_of(step.filter, step.filter + outChannels * perChannel, [](float v) {
            return std::isfinite(v);
        }) && (!step.bias || std::all_of(step.bias, step.bias + outChannels, [](float v) { return std::isfinite(v); }));
        if (!finite) {
            return xnnError(XnnpackSession::nonFiniteWeights,
                m_model->fileName() + ": the weights of \"" + m_plan.values[size_t(step.output)].name
                    + "\" are not all finite");
        }
        QuantisedFilter& q = m_filters[s];
        q.filter.resize(outChannels * perChannel);
        q.filterScales.assign(perTensor ? 1 : outChannels, 0.0f);
        for (size_t o = 0; o < outChannels; ++o) {
            float peak = 0;
            for (size_t k = 0; k < perChannel; ++k)
                peak = std::max(peak, std::abs(step.filter[o * perChannel + k]));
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
                const double v = std::nearbyint(double(step.bias[o]) / q.biasScales[perTensor ? 0 : o]);
                // 0 / 0 when both underflow: the bias is 0.
                q.bias[o] = std::isnan(v) ? 0 : int32_t(std::clamp(v, -2147483647.0, 2147483647.0));
            }
        }
    }
    // Int8 sessions keep only the quantised copy of the filters they do not run in fp32.
    bool floatFilters = false;
    for (size_t s = 0; s < m_plan.steps.size(); ++s)
        floatFilters = floatFilters || (m_plan.steps[s].filter && !m_int8Steps[s]);
    if (!floatFilters) {
        for (auto& step : m_plan.steps) {
            step.filter = nullptr;
            step.bias = nullptr;
        }
        m_plan.weights.clear();
    }
    return {};
}

Result<void> Session::defineStep(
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
            const QuantisedFilter& q = m_filters[index];
            status = xnn_define_channelwise_quantized_tensor_value(subgraph, xnn_datatype_qcint8, q.filterScales.data(),
                4, 0, filterDims, q.filter.data(), XNN_INVALID_VALUE_ID, 0, &filter);
            if (status == xnn_status_success) {
                status = xnn_define_channelwise_quantized_tensor_value(subgraph, xnn_datatype_qcint32,
                    q.biasScales.data(), 1, 0, biasDims, q.bias.data(), XNN_INVALID_VALUE_ID, 0, &bias);
            }
        } else {
            const QuantisedFilter& q = m_filters[index];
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

Result<void> Session::prepare(int64_t batch)
{
    if (m_runtimes.count(batch))
        return {};
    auto built = build(batch, m_pool.get());
    if (!built)
        return built.error();
    m_runtimes.emplace(batch, std::move(built.value()));
    return {};
}

Result<void> Session::prepareLanes()
{
    while (m_lanes.size() < m_laneCount) {
        auto built = build(1, nullptr);
        if (!built)
            return built.error();
        m_lanes.push_back(std::move(built.value()));
    }
    return {};
}

Result<Session::Runtime> Session::build(int64_t batch, pthreadpool_t pool)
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
    // Yielding workers keeps idle pool threads from spinning against the audio threads.
    if (xnn_create_runtime_v2(subgraph.get(), pool, XNN_FLAG_YIELD_WORKERS, &created) != xnn_status_success)
        return xnnError(22, "cannot create the XNNPACK runtime for batch " + std::to_string(batch));
    runtime.runtime.reset(created);
    return runtime;
}

// NCHW <-> NHWC for one batch of `count` items.
void toNhwc(const float* source, float* target, int64_t count, int64_t c, int64_t hw)
{
    for (int64_t n = 0; n < count; ++n) {
        const float* s = source + n * c * hw;
        float* t = target + n * c * hw;
        for (int64_t ch = 0; ch < c; ++ch) {
            for (int64_t i = 0; i < hw; ++i)
                t[i * c + ch] = s[ch * hw + i];
        }
    }
}

void toNchw(const float* source, float* target, int64_t count, int64_t c, int64_t hw)
{
    for (int64_t n = 0; n < count; ++n) {
        const float* s = source + n * c * hw;
        float* t = target + n * c * hw;
        for (int64_t ch = 0; ch < c; ++ch) {
            for (int64_t i = 0; i < hw; ++i)
                t[ch * hw + i] = s[i * c + ch];
        }
    }
}

Result<void> Session::run(std::span<const Tensor> in, std::span<Tensor> out)
{
    auto checked = checkTensors(inputs(), outputs(), in, std::span<const Tensor>(out.data(), out.size()));
    if (!checked)
        return checked.error();
    const int64_t batch = checked.value();
    if (batch > m_maxBatch) {
        return xnnError(
            23, "batch " + std::to_string(batch) + " is above the session's maxBatch " + std::to_string(m_maxBatch));
    }
    if (batch > 1 && m_laneCount > 1) {
        auto prepared = prepareLanes();
        if (!prepared)
            return prepared.error();
        // Lane k runs items k, k + lanes, ...; this thread is lane 0.
        const size_t lanes = std::min(m_laneCount, size_t(batch));
        std::vector<Result<void>> results(lanes);
        auto lane = [&](size_t k) {
            for (int64_t item = int64_t(k); item < batch && results[k]; item += int64_t(lanes))
                results[k] = runOn(m_lanes[k], m_laneExternals[k], in, out, item, 1);
        };
        std::vector<std::thread> threads;
        for (size_t k = 1; k < lanes; ++k)
            threads.emplace_back(lane, k);
        lane(0);
        for (auto& thread : threads)
            thread.join();
        for (auto& result : results) {
            if (!result)
                return result.error();
        }
        return {};
    }
    auto prepared = prepare(batch);
    if (!prepared)
        return prepared.error();
    return runOn(m_runtimes.at(batch), m_externals, in, out, 0, batch);
}

// Items [first, first + batch) of the tensors through `runtime`, made for `batch` items.
Result<void> Session::runOn(Runtime& runtime, std::vector<xnn_external_value>& externals, std::span<const Tensor> in,
    std::span<Tensor> out, int64_t first, int64_t batch)
{
    auto itemData = [&](std::span<float> data, const XnnpackPlan::Value& value) {
        return data.data() + first * value.channels * value.height * value.width;
    };
    externals.clear();
    std::vector<const float*> valueData(m_plan.values.size(), nullptr);
    for (size_t i = 0; i < m_plan.values.size(); ++i) {
        const auto& value = m_plan.values[i];
        if (value.externalInput < 0 && value.externalOutput < 0) {
            if (m_mode == Mode::Calibrate) {
                const uint32_t id = uint32_t(inputs().size() + outputs().size() + i);
                valueData[i] = runtime.staging.at(id).data();
                externals.push_back(xnn_external_value { id, runtime.staging.at(id).data() });
            }
            continue;
        }
        const bool isInput = value.externalInput >= 0;
        const std::string& name
            = isInput ? inputs()[size_t(value.externalInput)].name : outputs()[size_t(value.externalOutput)].name;
        const uint32_t id
            = isInput ? uint32_t(value.externalInput) : uint32_t(inputs().size() + size_t(value.externalOutput));
        float* data = nullptr;
        if (isInput) {
            const Tensor& tensor = *std::find_if(in.begin(), in.end(), [&](const Tensor& t) { return t.name == name; });
            if (value.channels == 1) {
                // NCHW with one channel is NHWC already; XNNPACK only reads its inputs.
                data = itemData(tensor.data, value);
            } else {
                data = runtime.staging.at(id).data();
                toNhwc(itemData(tensor.data, value), data, batch, value.channels, value.height * value.width);
            }
        } else {
            Tensor& tensor = *std::find_if(out.begin(), out.end(), [&](const Tensor& t) { return t.name == name; });
            data = value.channels == 1 ? itemData(tensor.data, value) : runtime.staging.at(id).data();
        }
        valueData[i] = data;
        externals.push_back(xnn_external_value { id, data });
    }
    if (xnn_setup_runtime(runtime.runtime.get(), externals.size(), externals.data()) != xnn_status_success)
        return xnnError(24, m_model->fileName() + ": XNNPACK setup failed");
    if (xnn_invoke_runtime(runtime.runtime.get()) != xnn_status_success)
        return xnnError(25, m_model->fileName() + ": XNNPACK inference failed");
    for (const auto& value : m_plan.values) {
        if (value.externalOutput < 0 || value.channels == 1)
            continue;
        const std::string& name = outputs()[size_t(value.externalOutput)].name;
        Tensor& tensor = *std::find_if(out.begin(), out.end(), [&](const Tensor& t) { return t.name == name; });
        const uint32_t id = uint32_t(inputs().size() + size_t(value.externalOutput));
        toNchw(runtime.staging.at(id).data(), itemData(tensor.data, value), batch, value.channels,
            value.height * value.width);
    }
    if (m_mode == Mode::Calibrate) {
        m_ranges.resize(
            m_plan.values.size(), { std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() });
        for (size_t i = 0; i < m_plan.values.size(); ++i) {
            const auto& value = m_plan.values[i];
            const auto [lo, hi]
                = std::minmax_element(valueData[i], valueData[i] + batch * value.channels * value.height * value.width);
            m_ranges[i].first = std::min(m_ranges[i].first, *lo);
            m_ranges[i].second = std::max(m_ranges[i].second, *hi);
        }
    }
    return {};
}

Result<XnnpackPlan> checkedPlan(const OnnxModel& model)
{
    static const xnn_status initialised = xnn_initialize(nullptr);
    if (initialised != xnn_status_success)
        return xnnError(XnnpackSession::unsupportedGraph, "XNNPACK does not run on this processor");
    auto plan = lowerForXnnpack(model);
    if (!plan)
        return Error { plan.error().domain, plan.error().code,
            QString::fromStdString(model.fileName() + ": ") + plan.error().message };
    // The lowering computes every shape: the model's declared outputs must agree.
    for (const auto& value : plan.value().values) {
        if (value.externalOutput < 0)
            continue;
        const auto& declared = model.outputs()[size_t(value.externalOutput)];
        const std::vector<int64_t> actual { 1, value.channels, value.height, value.width };
        bool same = declared.shape.size() == 4;
        for (size_t d = 1; same && d < 4; ++d)
            same = declared.shape[d] < 0 || declared.shape[d] == actual[d];
        if (!same) {
            return xnnError(26,
                model.fileName() + ": output \"" + declared.name + "\" comes out as " + shapeText(actual)
                    + " but the model declares " + shapeText(declared.shape));
        }
    }
    return plan;
}

} // namespace

Result<std::unique_ptr<InferenceSession>> XnnpackSession::create(
    std::shared_ptr<const OnnxModel> model, const ModelManifest& manifest, const SessionOptions& options)
{
    auto plan = checkedPlan(*model);
    if (!plan)
        return plan.error();
    const bool int8 = options.precision == Precision::Int8;
    auto session = std::make_unique<Session>(model, std::move(plan.value()), options, int8 ? Mode::Int8 : Mode::Fp32);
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
    calibration.maxBatch = std::numeric_limits<int>::max();
    Session session(model, std::move(plan.value()), calibration, Mode::Calibrate);
    for (const auto& sample : samples) {
        const int64_t batch = sample.empty() ? 1 : sample.front().shape[0];
        std::vector<std::vector<float>> buffers;
        buffers.reserve(session.outputs().size()); // the tensors below point into them
        std::vector<Tensor> out;
        for (const auto& desc : session.outputs()) {
            const auto& value = *std::find_if(session.plan().values.begin(), session.plan().values.end(),
                [&](const XnnpackPlan::Value& v) { return v.externalOutput >= 0 && v.name == desc.name; });
            buffers.emplace_back(size_t(batch * value.channels * value.height * value.width));
            out.push_back(Tensor { desc.name, buffers.back(), { batch, value.channels, value.height, value.width } });
        }
        auto ran = session.run(sample, out);
        if (!ran)
            return ran.error();
    }
    std::map<std::string, std::pair<float, float>> ranges;
    for (size_t i = 0; i < session.plan().values.size(); ++i)
        ranges[session.plan().values[i].name] = session.ranges()[i];
    return ranges;
}

} // namespace platform::ml
