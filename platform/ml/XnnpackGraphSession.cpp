// Building a GraphSession's runtimes: the plan's values and steps defined as an XNNPACK subgraph.
#include "platform/ml/XnnpackGraphSession.h"

#include "platform/core/Logger.h"
#include "platform/ml/ArenaPlan.h"
#include "platform/ml/OpenCvDnnSession.h"
#include "platform/ml/PthreadPool.h"
#include "platform/ml/XnnpackFoldingCheck.h"
#include "platform/ml/XnnpackWeightPages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform::ml::xnnpack {

namespace {

constexpr size_t noPlace = SIZE_MAX;
// A cache line: no two values share one, and every kernel finds its data aligned.
constexpr size_t valueAlignment = 64;

// Where the plan's intermediate values lie in the runtime's block (noPlace for the model's inputs
// and outputs). A calibration reads every value after the run: it keeps each in its own memory.
ArenaPlan planValues(const ConvolutionPlan& plan, Mode mode, int64_t batch, const std::vector<bool>& quantised)
{
    // Lifetimes are counted in step indices, so the plan's steps must stand in the order they run.
    // In calibration the block below is skipped and every value ends up without a place.
    std::vector<ValueLifetime> lifetimes(plan.values.size());
    std::vector<bool> placed(plan.values.size(), false);
    if (mode != Mode::Calibrate) {
        for (size_t s = 0; s < plan.steps.size(); ++s) {
            const auto& step = plan.steps[s];
            const size_t output = size_t(step.output);
            lifetimes[output].first = int(s);
            // An output that no step reads still needs its bytes while its own step writes them.
            // Later readers move the end on: a value made by step 2 and read by steps 3 and 5
            // lives from 2 to 5.
            lifetimes[output].last = std::max(lifetimes[output].last, int(s));
            placed[output] = true;
            for (const int input : step.inputs)
                lifetimes[size_t(input)].last = int(s);
        }
        for (size_t i = 0; i < plan.values.size(); ++i) {
            const auto& value = plan.values[i];
            // What stays placed is a value that some step produces and that is neither a model
            // input, a model output nor a joined value; those get their memory elsewhere.
            placed[i] = placed[i] && value.externalInput < 0 && value.externalOutput < 0 && value.joins.empty();
            // XNNPACK's kernels may read a few bytes past a value's end.
            const size_t elements = size_t(batch * value.channels * value.height * value.width);
            // With batch 1, 8 channels and 16 x 16, a value has 2048 elements: 8192 bytes as
            // float32 or 2048 as int8, plus the extra bytes in both cases.
            lifetimes[i].bytes = placed[i] ? elements * (quantised[i] ? 1 : sizeof(float)) + XNN_EXTRA_BYTES : 0;
        }
        // Adds and activations go element by element: each writes its output over an input it
        // reads for the last time (or over the bytes that input was converted from).
        for (size_t s = 0; s < plan.steps.size(); ++s) {
            const auto& step = plan.steps[s];
            // A convolution can read an input element for several outputs, so writing over its
            // input would destroy data it still needs.
            if (step.op == ConvolutionPlan::Op::Convolution || step.op == ConvolutionPlan::Op::Deconvolution)
                continue;
            for (const int input : step.inputs) {
                // An input that a later step reads again must keep its bytes. When both inputs of
                // an add end here, the first one is taken, since an output can continue a single
                // value.
                if (placed[size_t(input)] && lifetimes[size_t(input)].last == int(s)) {
                    lifetimes[size_t(step.output)].continues = input;
                    break;
                }
            }
        }
    }
    auto arena = planArena(lifetimes, valueAlignment);
    for (size_t i = 0; i < plan.values.size(); ++i) {
        // Callers tell placed values from the others by this mark, whatever offset the planner
        // gave to a value of no bytes.
        if (!placed[i])
            arena.offsets[i] = noPlace;
    }
    return arena;
}

} // namespace

// Settles the threads, the number of lanes and which values are read, but builds no runtime: that
// is left to prepare() and prepareLanes(), which need the int8 data in place first when the mode
// is Int8.
GraphSession::GraphSession(
    std::shared_ptr<const OnnxModel> model, ConvolutionPlan plan, const SessionOptions& options, Mode mode)
    : m_model(std::move(model))
    , m_plan(std::move(plan))
    , m_maxBatch(options.maxBatch)
    , m_mode(mode)
{
    int threads = sessionThreads(options);
    if (threads > 1 && !pthreadPoolIsOurs()) {
        // XNNPACK would hand our pool to another library's functions.
        static std::once_flag told;
        // The flag is static, so the message is logged once per process however many sessions fall
        // back to one thread.
        std::call_once(told, [] {
            Logger("XnnpackGraphSession")
                .logFault(QStringLiteral("XNNPACK does not reach the program's thread pool: its sessions run on one "
                                         "thread each."));
        });
        threads = 1;
    }
    // With one thread no pool is made; build() then gets a null pool, with which XNNPACK computes
    // on the calling thread.
    if (threads > 1)
        m_pool.reset(pthreadpool_create(size_t(threads)));
    // A lane is a batch-1 runtime without a pool (see prepareLanes), so more lanes than threads or
    // than items in a batch would be idle: 4 threads with a maxBatch of 6 give 4 lanes, 8 threads
    // with a maxBatch of 3 give 3.
    if (mode != Mode::Calibrate && options.maxBatch > 1 && threads > 1)
        m_laneCount = size_t(std::min(threads, options.maxBatch));
    m_laneExternals.resize(m_laneCount);
    m_read.assign(m_plan.values.size(), false);
    // Being joined into another value does not count as being read; build() relies on that to
    // leave out inputs that are merely copied into a joined value.
    for (const auto& step : m_plan.steps) {
        for (const int input : step.inputs)
            m_read[size_t(input)] = true;
    }
}

// Defines the node of one step, with its filter and bias where it has them. The IDs in inputIds
// follow the order of step.inputs and must already be of the type the step computes in, which
// build() sees to by converting them. At least one is needed, and two for an add.
Result<void> GraphSession::defineStep(
    xnn_subgraph_t subgraph, size_t index, const std::vector<uint32_t>& inputIds, uint32_t output)
{
    const auto& step = m_plan.steps[index];
    xnn_status status = xnn_status_success;
    const uint32_t input = inputIds[0];
    switch (step.op) {
    case ConvolutionPlan::Op::Convolution:
    case ConvolutionPlan::Op::Deconvolution: {
        const size_t outChannels = step.groups * step.groupOutputChannels;
        // The order is output channels, kernel height, kernel width, input channels per group. Two
        // groups with 8 output and 4 input channels each and a 3 x 3 kernel give { 16, 3, 3, 4 }.
        const size_t filterDims[4] = { outChannels, step.kernel[0], step.kernel[1], step.groupInputChannels };
        const size_t biasDims[1] = { outChannels };
        // A bias left at the invalid ID tells XNNPACK that the node has none, so a float step
        // without a bias needs no zero-filled one.
        uint32_t filter = XNN_INVALID_VALUE_ID, bias = XNN_INVALID_VALUE_ID;
        if (!int8Step(index)) {
            // XNNPACK keeps the pointer to static data instead of copying it here, so the filters
            // and biases, these as well as the int8 ones below, must outlive the subgraph and its
            // runtime.
            status = xnn_define_tensor_value(
                subgraph, xnn_datatype_fp32, 4, filterDims, step.filter, XNN_INVALID_VALUE_ID, 0, &filter);
            if (status == xnn_status_success && step.bias) {
                status = xnn_define_tensor_value(
                    subgraph, xnn_datatype_fp32, 1, biasDims, step.bias, XNN_INVALID_VALUE_ID, 0, &bias);
            }
        } else if (step.op == ConvolutionPlan::Op::Convolution) {
            const QuantisedFilter& q = (*m_filters)[index];
            // Convolution filters have one scale per output channel: the 0 after the dimension
            // count names the channel dimension, which is the first of filterDims. The bias has
            // its own scale per channel in the same way.
            status = xnn_define_channelwise_quantized_tensor_value(subgraph, xnn_datatype_qcint8, q.filterScales.data(),
                4, 0, filterDims, q.filter.data(), XNN_INVALID_VALUE_ID, 0, &filter);
            if (status == xnn_status_success) {
                status = xnn_define_channelwise_quantized_tensor_value(subgraph, xnn_datatype_qcint32,
                    q.biasScales.data(), 1, 0, biasDims, q.bias.data(), XNN_INVALID_VALUE_ID, 0, &bias);
            }
        } else {
            const QuantisedFilter& q = (*m_filters)[index];
            // A deconvolution takes one scale for its whole filter, so just the first entry is
            // used and all channels must have been quantised with it. The 0 before the scale is
            // the zero point.
            status = xnn_define_quantized_tensor_value(subgraph, xnn_datatype_qint8, 0, q.filterScales[0], 4,
                filterDims, q.filter.data(), XNN_INVALID_VALUE_ID, 0, &filter);
            if (status == xnn_status_success) {
                status = xnn_define_quantized_tensor_value(subgraph, xnn_datatype_qint32, 0, q.biasScales[0], 1,
                    biasDims, q.bias.data(), XNN_INVALID_VALUE_ID, 0, &bias);
            }
        }
        // Leaves the switch with the failed status, so a refused filter or bias is reported below
        // like a refused node.
        if (status != xnn_status_success)
            break;
        if (step.op == ConvolutionPlan::Op::Convolution) {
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
    case ConvolutionPlan::Op::Add:
        // The output range is part of the add node, so an activation that merely limits the sum
        // needs no step of its own.
        status = xnn_define_add2(subgraph, step.outputMin, step.outputMax, input, inputIds[1], output, 0);
        break;
    case ConvolutionPlan::Op::Clamp:
        status = xnn_define_clamp(subgraph, step.outputMin, step.outputMax, input, output, 0);
        break;
    case ConvolutionPlan::Op::LeakyRelu:
        status = xnn_define_leaky_relu(subgraph, step.slope, input, output, 0);
        break;
    case ConvolutionPlan::Op::Sigmoid:
        status = xnn_define_sigmoid(subgraph, input, output, 0);
        break;
    }
    if (status != xnn_status_success) {
        return xnnError(ConvolutionPlan::unsupportedGraph,
            "XNNPACK refuses the node producing \"" + m_plan.values[size_t(step.output)].name + "\"");
    }
    return {};
}

// Names the node that defineStep() makes for the same step. The two must change together: build()
// passes these names to the folding check, which would otherwise judge a node that the runtime
// does not contain.
std::string_view GraphSession::nodeKind(size_t index) const
{
    const auto& step = m_plan.steps[index];
    const bool int8 = int8Step(index);
    switch (step.op) {
    case ConvolutionPlan::Op::Convolution:
        // Grouped convolutions have names of their own because the check lists the plain and
        // grouped kinds separately.
        if (step.groups > 1)
            return int8 ? convolutionGroupedQc8 : convolutionGroupedF32;
        return int8 ? convolutionQc8 : convolutionF32;
    case ConvolutionPlan::Op::Deconvolution:
        return int8 ? deconvolutionQs8 : deconvolutionF32;
    case ConvolutionPlan::Op::Add:
        return int8 ? addQs8 : addF32;
    case ConvolutionPlan::Op::Clamp:
        return clampF32;
    case ConvolutionPlan::Op::LeakyRelu:
        return leakyReluF32;
    case ConvolutionPlan::Op::Sigmoid:
        return sigmoidF32;
    }
    return {};
}

// Tells whether a joined value can be stored as int8 from the start: it must have a positive scale
// and be read by at least one step, and all its readers must be int8 steps.
bool GraphSession::quantisedWhenJoined(size_t value) const
{
    // The mode is tested first, so the quantisation table is not indexed in the other modes.
    // Writing the scale test as a negated comparison also turns down a NaN.
    if (m_mode != Mode::Int8 || m_plan.values[value].joins.empty() || !m_read[value]
        || !(m_quantisation[value].scale > 0))
        return false;
    for (size_t s = 0; s < m_plan.steps.size(); ++s) {
        const auto& inputs = m_plan.steps[s].inputs;
        // One float reader is enough to keep the value float32; its int8 readers then get a
        // converted copy from build().
        if (!int8Step(s) && std::find(inputs.begin(), inputs.end(), int(value)) != inputs.end())
            return false;
    }
    return true;
}

void GraphSession::onEachThread(const std::function<void(size_t index)>& task)
{
    const size_t threads = m_pool ? pthreadpool_get_threads_count(m_pool.get()) : 1;
    if (threads <= 1) {
        task(0);
        return;
    }
    // One item per thread, the task told the thread's index: an item waits until every thread has
    // one, so none finishes early and takes a second. Should a thread of the pool not start within
    // a moment (never seen), the items stop waiting rather than hang, and a thread may run the task
    // twice. The pool's threads then sleep until the next run's first layer wakes them rather than
    // spin for it while the caller prepares its inputs.
    struct Items {
        const std::function<void(size_t)>* task;
        size_t threads;
        std::atomic<size_t> started { 0 };
    } items { &task, threads };
    // The items live on this stack frame, which works because the call returns after the last item
    // has run.
    parallelizeOnThreads(
        m_pool.get(),
        [](void* context, size_t thread, size_t) {
            auto& items = *static_cast<Items*>(context);
            items.started.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            // With 4 threads, the first three to arrive yield here until the fourth raises the
            // count to 4, and then all run the task. Each item sets its own deadline when it
            // starts.
            while (items.started.load() < items.threads && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            (*items.task)(thread);
        },
        &items, threads, PTHREADPOOL_FLAG_YIELD_WORKERS);
}

// Makes another session on the same model with its own pool, runtimes and batch limit, taken from
// the options. It is returned with its batch-1 runtime built, so a failure to build shows here and
// not at its first run.
Result<std::unique_ptr<InferenceSession>> GraphSession::sibling(const SessionOptions& options)
{
    if (m_mode == Mode::Calibrate)
        return xnnError(23, m_model->fileName() + ": a calibration session has no siblings");
    if (options.maxBatch < 1)
        return xnnError(23, m_model->fileName() + ": maxBatch must be at least 1");
    // The plan's copy shares its filters; the int8 ones are shared as they are.
    auto session = std::make_unique<GraphSession>(m_model, m_plan, options, m_mode);
    // These three must be set before prepare(), since build() reads them to choose each value's
    // type and each step's filter.
    session->m_quantisation = m_quantisation;
    session->m_filters = m_filters;
    session->m_int8Steps = m_int8Steps;
    auto prepared = session->prepare(1);
    if (!prepared)
        return prepared.error();
    return std::unique_ptr<InferenceSession>(std::move(session));
}

// Builds the runtime for one batch size unless it exists already. It takes no lock while it
// changes m_runtimes, so calls on one session must not overlap. After a failure nothing is stored,
// and a later call tries again.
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
    // Counts the lanes already there, so a repeated call adds nothing and a call after a failure
    // goes on from the lanes that were built.
    while (m_lanes.size() < m_laneCount) {
        // The null pool makes a lane compute on the thread that invokes it, which lets several
        // lanes run side by side without competing for the pool.
        auto built = build(1, nullptr);
        if (!built)
            return built.error();
        m_lanes.push_back(std::move(built.value()));
    }
    return {};
}

// Turns the plan into a runtime for one batch size. The order matters: the type of each value is
// settled first, because it decides the arena's layout; then the values are defined, then the
// nodes that refer to their IDs, and last the runtime is created from the finished subgraph. The
// caller owns the result, buffers included.
Result<GraphSession::Runtime> GraphSession::build(int64_t batch, pthreadpool_t pool)
{
    xnn_subgraph_t raw = nullptr;
    if (xnn_create_subgraph(externalIds(), 0, &raw) != xnn_status_success)
        return xnnError(20, "cannot create an XNNPACK subgraph");
    // Owned from here on, so the early error returns below release the subgraph.
    std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(raw);
    Runtime runtime;
    const bool int8 = m_mode == Mode::Int8;
    // Int8: convolutions and adds produce int8 values; the other steps and the model's inputs and
    // outputs are float32. A value read in the other type gets a converted copy, made once. Joined
    // inputs only int8 steps read are quantised as they are copied in.
    std::vector<bool> quantised(m_plan.values.size(), false);
    if (int8) {
        for (size_t s = 0; s < m_plan.steps.size(); ++s)
            quantised[size_t(m_plan.steps[s].output)] = int8Step(s);
        for (size_t i = 0; i < m_plan.values.size(); ++i)
            quantised[i] = quantised[i] || quantisedWhenJoined(i);
    }
    std::vector<uint32_t> ids(m_plan.values.size(), XNN_INVALID_VALUE_ID);
    std::vector<uint32_t> converted(m_plan.values.size(), XNN_INVALID_VALUE_ID);
    // The node kinds the runtime is made of: whether its weights may be folded depends on them.
    std::vector<std::string_view> kinds;
    // Set just for model outputs computed in int8: the float32 value that the caller receives,
    // beside the int8 one in ids.
    std::vector<uint32_t> floatOutputs(m_plan.values.size(), XNN_INVALID_VALUE_ID);
    auto dimsOf = [&](size_t i) {
        const auto& value = m_plan.values[i];
        // Channels come last, as XNNPACK expects: batch 2 of a 480 x 640 value with 3 channels is
        // { 2, 480, 640, 3 }.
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
    // Needs the final types, as an int8 value takes a quarter of the elements' bytes.
    const auto arena = planValues(m_plan, m_mode, batch, quantised);
    for (size_t i = 0; i < m_plan.values.size(); ++i) {
        const auto& value = m_plan.values[i];
        uint32_t external = XNN_INVALID_VALUE_ID, flags = 0;
        // The first matching case wins, so an input or a joined value is settled before outputs
        // and intermediates are considered.
        if (value.externalInput >= 0) {
            // An input only joined with others is copied into the joined value, never read itself.
            if (!m_read[i])
                continue;
            external = uint32_t(value.externalInput);
            flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
        } else if (!value.joins.empty()) {
            external = valueId(i);
            flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
        } else if (value.externalOutput >= 0) {
            // Outputs are numbered after the inputs: with 3 inputs, output 1 has the external ID
            // 4.
            external = uint32_t(inputs().size() + size_t(value.externalOutput));
            flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        } else if (m_mode == Mode::Calibrate || arena.offsets[i] != noPlace) {
            // Declaring an intermediate value external makes its memory ours to choose: a spot in
            // the arena, or in calibration a buffer that can be read after the run.
            external = valueId(i);
            flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        }
        xnn_status status;
        if (quantised[i] && value.externalOutput >= 0) {
            // An int8 model output: computed in int8, converted into the float32 external.
            status = define(i, true, XNN_INVALID_VALUE_ID, 0, &ids[i]);
            if (status == xnn_status_success)
                status = define(i, false, external, flags, &floatOutputs[i]);
        } else {
            status = define(i, quantised[i], external, flags, &ids[i]);
        }
        if (status != xnn_status_success)
            return xnnError(21, "cannot define value \"" + value.name + "\"");
        // Staging buffers hold data in XNNPACK's channels-last order. A model value with one
        // channel gets none, as both channel orders are then the same; an intermediate gets one in
        // calibration and otherwise lies in the arena. A 3-channel 16 x 16 input with batch 1 gets
        // 768 floats.
        const bool model = value.externalInput >= 0 || value.externalOutput >= 0 || !value.joins.empty();
        const size_t elements = size_t(batch * value.height * value.width * value.channels);
        if (!value.joins.empty() && quantised[i])
            runtime.staging8[external].resize(elements);
        else if (external != XNN_INVALID_VALUE_ID && (m_mode == Mode::Calibrate || model)
            && (value.channels > 1 || !model))
            runtime.staging[external].resize(elements);
    }
    if (arena.bytes > 0) {
        runtime.arena.reset(static_cast<std::byte*>(std::aligned_alloc(valueAlignment, arena.bytes)));
        if (!runtime.arena)
            return xnnError(22, "no memory for the values of the XNNPACK runtime for batch " + std::to_string(batch));
        for (size_t i = 0; i < m_plan.values.size(); ++i) {
            // The addresses stay valid when the Runtime is moved into m_runtimes or m_lanes, since
            // the block itself is on the heap and the Runtime merely owns it.
            if (arena.offsets[i] != noPlace)
                runtime.placed.push_back(xnn_external_value { valueId(i), runtime.arena.get() + arena.offsets[i] });
        }
    }
    // Gives the ID under which a step reads a value in the type it computes in: the value's own,
    // or that of a converted copy defined at the first such read and reused by later ones.
    auto read = [&](int value, bool asInt8) -> Result<uint32_t> {
        const size_t i = size_t(value);
        if (quantised[i] == asInt8)
            return ids[i];
        if (converted[i] == XNN_INVALID_VALUE_ID) {
            if (asInt8 && !(m_quantisation[i].scale > 0))
                return xnnError(21, "no int8 scale for \"" + m_plan.values[i].name + "\"");
            // XNNPACK runs nodes in the order they are defined. Defining the conversion at the
            // first read puts it after the step that produced the value and before the one that
            // reads it.
            if (define(i, asInt8, XNN_INVALID_VALUE_ID, 0, &converted[i]) != xnn_status_success
                || xnn_define_convert(subgraph.get(), ids[i], converted[i], 0) != xnn_status_success)
                return xnnError(21, "cannot convert value \"" + m_plan.values[i].name + "\"");
            kinds.push_back(convert);
        }
        return converted[i];
    };
    // For the same reason a step must come after the steps whose outputs it reads, which is also
    // the order the arena's lifetimes were planned for.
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
        kinds.push_back(nodeKind(s));
        const uint32_t floatOutput = floatOutputs[size_t(step.output)];
        // Reads the int8 result directly after its step has written it, and fills the external
        // float32 output.
        if (floatOutput != XNN_INVALID_VALUE_ID
            && xnn_define_convert(subgraph.get(), ids[size_t(step.output)], floatOutput, 0) != xnn_status_success)
            return xnnError(21, "cannot convert output \"" + m_plan.values[size_t(step.output)].name + "\"");
        if (floatOutput != XNN_INVALID_VALUE_ID)
            kinds.push_back(convert);
    }
    xnn_runtime_t created = nullptr;
    // The filters it packs go onto the copy the model's other runtimes hold, if any, where that
    // was verified with this XNNPACK and these nodes.
    WeightPagesScope pages(foldingRefusal(builtXnnpack(), loadedXnnpackBuildId(), kinds));
    // Yielding workers keeps idle pool threads from spinning against the audio threads.
    if (xnn_create_runtime_v2(subgraph.get(), pool, XNN_FLAG_YIELD_WORKERS, &created) != xnn_status_success)
        return xnnError(22, "cannot create the XNNPACK runtime for batch " + std::to_string(batch));
    runtime.runtime.reset(created);
    // The filters are packed while the runtime is created, so folding has to wait until that has
    // succeeded.
    pages.fold();
    return runtime;
}

} // namespace platform::ml::xnnpack
