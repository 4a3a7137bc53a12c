#include "platform/ml/XnnpackSession.h"

#include "platform/ml/OpenCvDnnSession.h"
#include "platform/ml/XnnpackLowering.h"

#include <map>
#include <mutex>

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

class Session final : public InferenceSession {
public:
    Session(std::shared_ptr<const OnnxModel> model, XnnpackPlan plan, const SessionOptions& options)
        : m_model(std::move(model))
        , m_plan(std::move(plan))
        , m_maxBatch(options.maxBatch)
    {
        const int threads = sessionThreads(options);
        if (threads > 1)
            m_pool.reset(pthreadpool_create(size_t(threads)));
    }

    const std::vector<TensorDesc>& inputs() const override { return m_model->inputs(); }
    const std::vector<TensorDesc>& outputs() const override { return m_model->outputs(); }
    std::string_view backendName() const override { return "XNNPACK"; }

    Result<void> prepare(int64_t batch);
    Result<void> run(std::span<const Tensor> in, std::span<Tensor> out) override;

private:
    struct Runtime {
        std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime;
        std::map<uint32_t, std::vector<float>> staging; // NHWC copies of multi-channel externals
    };

    std::shared_ptr<const OnnxModel> m_model;
    XnnpackPlan m_plan;
    int m_maxBatch;
    std::unique_ptr<pthreadpool, PoolDeleter> m_pool;
    std::map<int64_t, Runtime> m_runtimes;
    std::vector<xnn_external_value> m_externals;
};

Result<void> Session::prepare(int64_t batch)
{
    if (m_runtimes.count(batch))
        return {};
    const uint32_t externals = uint32_t(inputs().size() + outputs().size());
    xnn_subgraph_t raw = nullptr;
    if (xnn_create_subgraph(externals, 0, &raw) != xnn_status_success)
        return xnnError(20, "cannot create an XNNPACK subgraph");
    std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(raw);
    Runtime runtime;
    std::vector<uint32_t> ids(m_plan.values.size(), XNN_INVALID_VALUE_ID);
    for (size_t i = 0; i < m_plan.values.size(); ++i) {
        const auto& value = m_plan.values[i];
        const size_t dims[4] = { size_t(batch), size_t(value.height), size_t(value.width), size_t(value.channels) };
        uint32_t external = XNN_INVALID_VALUE_ID, flags = 0;
        if (value.externalInput >= 0) {
            external = uint32_t(value.externalInput);
            flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
        } else if (value.externalOutput >= 0) {
            external = uint32_t(inputs().size() + size_t(value.externalOutput));
            flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        }
        if (xnn_define_tensor_value(subgraph.get(), xnn_datatype_fp32, 4, dims, nullptr, external, flags, &ids[i])
            != xnn_status_success)
            return xnnError(21, "cannot define value \"" + value.name + "\"");
        if (external != XNN_INVALID_VALUE_ID && value.channels > 1)
            runtime.staging[external].resize(size_t(batch * value.height * value.width * value.channels));
    }
    for (const auto& step : m_plan.steps) {
        xnn_status status = xnn_status_success;
        const uint32_t output = ids[size_t(step.output)];
        const uint32_t input = ids[size_t(step.inputs[0])];
        switch (step.op) {
        case XnnpackPlan::Op::Convolution:
        case XnnpackPlan::Op::Deconvolution: {
            const size_t outChannels = step.groups * step.groupOutputChannels;
            const size_t filterDims[4] = { outChannels, step.kernel[0], step.kernel[1], step.groupInputChannels };
            const size_t biasDims[1] = { outChannels };
            uint32_t filter = XNN_INVALID_VALUE_ID, bias = XNN_INVALID_VALUE_ID;
            status = xnn_define_tensor_value(
                subgraph.get(), xnn_datatype_fp32, 4, filterDims, step.filter, XNN_INVALID_VALUE_ID, 0, &filter);
            if (status == xnn_status_success && step.bias) {
                status = xnn_define_tensor_value(
                    subgraph.get(), xnn_datatype_fp32, 1, biasDims, step.bias, XNN_INVALID_VALUE_ID, 0, &bias);
            }
            if (status != xnn_status_success)
                break;
            if (step.op == XnnpackPlan::Op::Convolution) {
                status = xnn_define_convolution_2d(subgraph.get(), step.pads[0], step.pads[1], step.pads[2],
                    step.pads[3], step.kernel[0], step.kernel[1], step.stride[0], step.stride[1], step.dilation[0],
                    step.dilation[1], step.groups, step.groupInputChannels, step.groupOutputChannels, step.outputMin,
                    step.outputMax, input, filter, bias, output, 0);
            } else {
                status = xnn_define_deconvolution_2d(subgraph.get(), step.pads[0], step.pads[1], step.pads[2],
                    step.pads[3], step.adjustment[0], step.adjustment[1], step.kernel[0], step.kernel[1],
                    step.stride[0], step.stride[1], step.dilation[0], step.dilation[1], step.groups,
                    step.groupInputChannels, step.groupOutputChannels, step.outputMin, step.outputMax, input, filter,
                    bias, output, 0);
            }
            break;
        }
        case XnnpackPlan::Op::Add:
            status = xnn_define_add2(
                subgraph.get(), step.outputMin, step.outputMax, input, ids[size_t(step.inputs[1])], output, 0);
            break;
        case XnnpackPlan::Op::Clamp:
            status = xnn_define_clamp(subgraph.get(), step.outputMin, step.outputMax, input, output, 0);
            break;
        case XnnpackPlan::Op::LeakyRelu:
            status = xnn_define_leaky_relu(subgraph.get(), step.slope, input, output, 0);
            break;
        case XnnpackPlan::Op::Sigmoid:
            status = xnn_define_sigmoid(subgraph.get(), input, output, 0);
            break;
        }
        if (status != xnn_status_success) {
            return xnnError(XnnpackSession::unsupportedGraph,
                "XNNPACK refuses the node producing \"" + m_plan.values[size_t(step.output)].name + "\"");
        }
    }
    xnn_runtime_t created = nullptr;
    // Yielding workers keeps idle pool threads from spinning against the audio threads.
    if (xnn_create_runtime_v2(subgraph.get(), m_pool.get(), XNN_FLAG_YIELD_WORKERS, &created) != xnn_status_success)
        return xnnError(22, "cannot create the XNNPACK runtime for batch " + std::to_string(batch));
    runtime.runtime.reset(created);
    m_runtimes.emplace(batch, std::move(runtime));
    return {};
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
    auto prepared = prepare(batch);
    if (!prepared)
        return prepared.error();
    Runtime& runtime = m_runtimes.at(batch);
    m_externals.clear();
    for (const auto& value : m_plan.values) {
        if (value.externalInput < 0 && value.externalOutput < 0)
            continue;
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
                data = const_cast<float*>(tensor.data.data());
            } else {
                data = runtime.staging.at(id).data();
                toNhwc(tensor.data.data(), data, batch, value.channels, value.height * value.width);
            }
        } else {
            Tensor& tensor = *std::find_if(out.begin(), out.end(), [&](const Tensor& t) { return t.name == name; });
            data = value.channels == 1 ? tensor.data.data() : runtime.staging.at(id).data();
        }
        m_externals.push_back(xnn_external_value { id, data });
    }
    if (xnn_setup_runtime(runtime.runtime.get(), m_externals.size(), m_externals.data()) != xnn_status_success)
        return xnnError(24, m_model->fileName() + ": XNNPACK setup failed");
    if (xnn_invoke_runtime(runtime.runtime.get()) != xnn_status_success)
        return xnnError(25, m_model->fileName() + ": XNNPACK inference failed");
    for (const auto& value : m_plan.values) {
        if (value.externalOutput < 0 || value.channels == 1)
            continue;
        const std::string& name = outputs()[size_t(value.externalOutput)].name;
        Tensor& tensor = *std::find_if(out.begin(), out.end(), [&](const Tensor& t) { return t.name == name; });
        const uint32_t id = uint32_t(inputs().size() + size_t(value.externalOutput));
        toNchw(runtime.staging.at(id).data(), tensor.data.data(), batch, value.channels, value.height * value.width);
    }
    return {};
}

} // namespace

Result<std::unique_ptr<InferenceSession>> XnnpackSession::create(
    std::shared_ptr<const OnnxModel> model, const ModelManifest&, const SessionOptions& options)
{
    static const xnn_status initialised = xnn_initialize(nullptr);
    if (initialised != xnn_status_success)
        return xnnError(unsupportedGraph, "XNNPACK does not run on this processor");
    auto plan = lowerForXnnpack(*model);
    if (!plan)
        return Error { plan.error().domain, plan.error().code,
            QString::fromStdString(model->fileName() + ": ") + plan.error().message };
    // The lowering computes every shape: the model's declared outputs must agree.
    for (const auto& value : plan.value().values) {
        if (value.externalOutput < 0)
            continue;
        const auto& declared = model->outputs()[size_t(value.externalOutput)];
        const std::vector<int64_t> actual { 1, value.channels, value.height, value.width };
        bool same = declared.shape.size() == 4;
        for (size_t d = 1; same && d < 4; ++d)
            same = declared.shape[d] < 0 || declared.shape[d] == actual[d];
        if (!same) {
            return xnnError(26,
                model->fileName() + ": output \"" + declared.name + "\" comes out as " + shapeText(actual)
                    + " but the model declares " + shapeText(declared.shape));
        }
    }
    auto session = std::make_unique<Session>(model, std::move(plan.value()), options);
    auto prepared = session->prepare(1);
    if (!prepared)
        return prepared.error();
    return std::unique_ptr<InferenceSession>(std::move(session));
}

} // namespace platform::ml
