// The plan's steps as oneDNN primitives, and the buffers placed in one block.
#include "platform/ml/ArenaPlan.h"
#include "platform/ml/DnnlProgramBuilder.h"
#include "platform/ml/DnnlSession.h"

#include <algorithm>

namespace platform::ml::onednn {

// The filter is described with Tag::any, so oneDNN picks the layout its kernel wants and the
// result reports it for packedFilter. Nothing in the builder changes, which lets addConvolution
// use this as a trial and go on after a refusal.
ProgramBuilder::Made ProgramBuilder::makeConvolution(size_t s, const dnnl::memory::desc& source,
    const dnnl::memory::desc& target, const dnnl::primitive_attr& attr) const
{
    const Step& step = m_plan.steps[s];
    const int64_t groups = step.groups, kh = step.kernel[0], kw = step.kernel[1];
    const int64_t out = int64_t(step.groupOutputChannels), in = int64_t(step.groupInputChannels);
    const DataType filterType = m_shared.int8 ? DataType::s8 : DataType::f32;
    const dnnl::memory::desc filter = groups > 1 ? dnnl::memory::desc({ groups, out, in, kh, kw }, filterType, Tag::any)
                                                 : dnnl::memory::desc({ out, in, kh, kw }, filterType, Tag::any);
    const dnnl::memory::desc bias = m_shared.bias[s] ? m_shared.bias[s].get_desc() : dnnl::memory::desc();
    const dnnl::memory::dims strides { step.stride[0], step.stride[1] };
    // oneDNN counts the gaps between filter taps: the plan's 1 (adjacent taps) becomes 0, and 2
    // becomes 1.
    const dnnl::memory::dims dilation { step.dilation[0] - 1, step.dilation[1] - 1 };
    // The plan's pads: top, right, bottom, left.
    const dnnl::memory::dims before { step.pads[0], step.pads[3] };
    if (step.op == ConvolutionPlan::Op::Convolution) {
        dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
            source, filter, bias, target, strides, dilation, before, { step.pads[2], step.pads[1] });
        dnnl::convolution_forward::primitive_desc pd(desc, attr, m_shared.engine);
        return { dnnl::convolution_forward(pd), pd.weights_desc(), pd.scratchpad_desc().get_size() };
    }
    // The output padding comes off the far side's padding (below zero where it is the larger).
    const dnnl::memory::dims after { int64_t(step.pads[2]) - step.adjustment[0],
        int64_t(step.pads[1]) - step.adjustment[1] };
    // For example, 4 rows with a stride of 2, a kernel of 3 and pads of 1 give 3 * 2 + 3 - 1 - 1 =
    // 7 rows; an adjustment of 1 lowers the far pad to 0 and gives 8.
    dnnl::deconvolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
        source, filter, bias, target, strides, dilation, before, after);
    dnnl::deconvolution_forward::primitive_desc pd(desc, attr, m_shared.engine);
    return { dnnl::deconvolution_forward(pd), pd.weights_desc(), pd.scratchpad_desc().get_size() };
}

// Tries the convolution with its add folded in, if one is planned, and goes round once more
// without it when oneDNN refuses. The output's buffer and the ops writing it are added only once
// the primitive exists, so a refused attempt leaves none behind.
Result<void> ProgramBuilder::addConvolution(size_t s)
{
    const Step& step = m_plan.steps[s];
    const size_t input = size_t(step.inputs[0]);
    // This may add a conversion op, so it stays outside the loop, where a second attempt cannot
    // add it again.
    auto read = sourceOf(input, s);
    if (!read)
        return read.error();
    const auto [source, sourceForm] = read.value();
    for (;;) {
        // With an add folded in, the convolution writes the add's value, over the other term.
        const int add = m_fusedAdd[s];
        const Step* addStep = add >= 0 ? &m_plan.steps[size_t(add)] : nullptr;
        const size_t output = size_t(addStep ? addStep->output : step.output);
        auto outputForm = homeForm(output);
        if (!outputForm)
            return outputForm.error();
        const Form target = outputForm.value();
        auto attr = attributes();
        dnnl::post_ops post;
        size_t other = 0;
        int otherHome = -1;
        Form otherForm;
        if (addStep) {
            other = size_t(addStep->inputs[0] == step.output ? addStep->inputs[1] : addStep->inputs[0]);
            otherHome = m_home[other];
            // A value gets its home when the step making it is added, so the other term must come
            // from an earlier step or a model input.
            if (otherHome < 0)
                return dnnlError(
                    DnnlSession::notAvailable, "a term of \"" + m_plan.values[output].name + "\" is not made");
            // The sum's factor turns the term's steps into the output's: a term at scale 0.02
            // going into an output at 0.04 gets 0.5, so its 100 (2.0) counts as 50 (also 2.0).
            otherForm = m_program.m_buffers[size_t(otherHome)].form;
            // The other term, read as its own type and scale, or converted into the output's form.
            if (otherForm.int8() == target.int8())
                post.append_sum(otherForm.scale / target.scale, otherForm.type);
            else
                post.append_sum(1.0f);
        }
        // Post-ops run in the order appended, so the clamp follows the sum and bounds the value
        // that is stored.
        appendClamp(post, addStep ? *addStep : step, target);
        attr.set_post_ops(post);
        if (m_shared.int8) {
            const auto& scales = m_shared.filters[s].scales;
            std::vector<float> outputScales(scales.size());
            // The accumulator counts in units of source scale times filter scale. With 0.02, 0.005
            // and a target scale of 0.05 the factor is 0.002: an accumulator of 10000 (1.0) is
            // stored as 20 (20 * 0.05 = 1.0).
            for (size_t o = 0; o < scales.size(); ++o)
                outputScales[o] = sourceForm.scale * scales[o] / target.scale;
            attr.set_output_scales(1 << 1, outputScales);
        }
        Made made;
        try {
            made = makeConvolution(s, m_program.m_buffers[size_t(source)].desc, descOf(output, target.type), attr);
        } catch (const dnnl::error&) {
            // Not every kernel takes a sum: the add then runs on its own.
            if (!addStep)
                throw;
            // Both tables are cleared together. build() then calls addSum for the add, and the
            // next round here writes the convolution's own output, with its own form and clamp.
            m_fusedInto[size_t(add)] = -1;
            m_fusedAdd[s] = -1;
            continue;
        }
        const int written = newBuffer(output, target);
        m_home[output] = written;
        Op op;
        if (addStep && otherForm.int8() == target.int8()) {
            // Its bytes are the output's where nothing else reads them (the ArenaPlan takes the
            // claim only then, see place()), else they are copied there first.
            if (m_readers[other].size() == 1 && input != other) {
                m_program.m_buffers[size_t(written)].continues = otherHome;
                m_claims.emplace_back(written, otherHome);
            } else {
                // The sum overwrites the bytes it adds to, so a term that is still needed is
                // copied and its home left intact. Program::run takes the two buffers by position,
                // source first, and the op must come before the convolution's.
                Op copy;
                copy.kind = Op::Kind::Copy;
                copy.buffers = { { 0, otherHome }, { 1, written } };
                copy.reads = { otherHome };
                copy.written = written;
                m_program.m_ops.push_back(std::move(copy));
            }
            // No argument names this buffer, but the convolution uses its bytes when the output
            // takes them over. Listing it as read keeps them reserved in place() up to this op.
            op.reads.push_back(otherHome);
        } else if (addStep) {
            // One side is int8 and the other is not, so the term is first converted into the
            // output's buffer, in the output's units. That is why its sum has a factor of 1.
            auto reordered = addReorder(otherHome, written, otherForm.scale / target.scale);
            if (!reordered)
                return reordered.error();
        }
        // Ops use the one scratchpad in turn, so the largest need is enough.
        m_scratchpadBytes = std::max(m_scratchpadBytes, made.scratchpadBytes);
        op.primitive = made.primitive;
        op.fixed.emplace_back(DNNL_ARG_WEIGHTS, packedFilter(s, made.packed, step));
        if (m_shared.bias[s])
            op.fixed.emplace_back(DNNL_ARG_BIAS, m_shared.bias[s]);
        op.buffers = { { DNNL_ARG_SRC, source }, { DNNL_ARG_DST, written } };
        op.reads.push_back(source);
        op.written = written;
        m_program.m_ops.push_back(std::move(op));
        return {};
    }
}

Result<void> ProgramBuilder::addSum(size_t s)
{
    const Step& step = m_plan.steps[s];
    const size_t output = size_t(step.output);
    auto outputForm = homeForm(output);
    if (!outputForm)
        return outputForm.error();
    const Form target = outputForm.value();
    auto attr = attributes();
    int terms[2];
    for (size_t k = 0; k < 2; ++k) {
        auto read = sourceOf(size_t(step.inputs[k]), s);
        if (!read)
            return read.error();
        // An int8 term is rescaled to the output's steps before adding. Terms at 0.02 and 0.01
        // going into 0.04 get 0.5 and 0.25: 100 and 40 become 50 + 10 = 60, which is 2.4, the same
        // as 2.0 + 0.4.
        const auto [buffer, form] = read.value();
        terms[k] = buffer;
        if (form.int8())
            attr.set_scales(k == 0 ? DNNL_ARG_SRC_0 : DNNL_ARG_SRC_1, 0, { form.scale / target.scale });
    }
    dnnl::post_ops post;
    appendClamp(post, step, target);
    attr.set_post_ops(post);
    const int written = newBuffer(output, target);
    m_home[output] = written;
    dnnl::binary::desc desc(dnnl::algorithm::binary_add, m_program.m_buffers[size_t(terms[0])].desc,
        m_program.m_buffers[size_t(terms[1])].desc, m_program.m_buffers[size_t(written)].desc);
    dnnl::binary::primitive_desc pd(desc, attr, m_shared.engine);
    Op op;
    op.primitive = dnnl::binary(pd);
    op.buffers = { { DNNL_ARG_SRC_0, terms[0] }, { DNNL_ARG_SRC_1, terms[1] }, { DNNL_ARG_DST, written } };
    op.reads = { terms[0], terms[1] };
    op.written = written;
    addPrimitive(std::move(op), pd);
    return {};
}

Result<void> ProgramBuilder::addActivation(size_t s)
{
    const Step& step = m_plan.steps[s];
    // Activations read and write the default form whatever form the value has elsewhere; bufferIn
    // converts the input when its home differs.
    auto source = bufferIn(size_t(step.inputs[0]), Form {});
    if (!source)
        return source.error();
    const size_t output = size_t(step.output);
    const int written = newBuffer(output, Form {});
    m_home[output] = written;
    // Element by element: over its input where nothing reads that later (the ArenaPlan decides).
    m_program.m_buffers[size_t(written)].continues = source.value();
    // The fallback for whatever is neither LeakyRelu nor Clamp, so a new kind of step needs a
    // branch of its own below.
    dnnl::algorithm algorithm = dnnl::algorithm::eltwise_logistic;
    float alpha = 0, beta = 0;
    if (step.op == ConvolutionPlan::Op::LeakyRelu) {
        algorithm = dnnl::algorithm::eltwise_relu;
        alpha = step.slope;
    } else if (step.op == ConvolutionPlan::Op::Clamp) {
        const float big = std::numeric_limits<float>::max();
        algorithm = dnnl::algorithm::eltwise_clip;
        // An open bound is infinite in the step and becomes the largest finite float here: a clamp
        // from 0 to infinity is passed as 0 and big.
        alpha = std::max(step.outputMin, -big);
        beta = std::min(step.outputMax, big);
    }
    dnnl::eltwise_forward::desc desc(
        dnnl::prop_kind::forward_inference, algorithm, m_program.m_buffers[size_t(source.value())].desc, alpha, beta);
    dnnl::eltwise_forward::primitive_desc pd(desc, attributes(), m_shared.engine);
    Op op;
    op.primitive = dnnl::eltwise_forward(pd);
    op.buffers = { { DNNL_ARG_SRC, source.value() }, { DNNL_ARG_DST, written } };
    op.reads = { source.value() };
    op.written = written;
    addPrimitive(std::move(op), pd);
    return {};
}

// Adds the ops in the order they will run: inputs, steps in plan order, outputs. The order matters
// twice, since a step looks up the homes of values made before it and place() takes an op's
// position as its time. The reader and producer tables are filled first because later stages
// depend on them.
Result<void> ProgramBuilder::build()
{
    const size_t values = m_plan.values.size();
    m_readers.assign(values, {});
    m_producer.assign(values, -1);
    m_home.assign(values, -1);
    m_converted.assign(values, {});
    for (size_t s = 0; s < m_plan.steps.size(); ++s) {
        m_producer[size_t(m_plan.steps[s].output)] = int(s);
        // A step reading the same value twice is entered twice, so a list of length one means a
        // single read.
        for (const int input : m_plan.steps[s].inputs)
            m_readers[size_t(input)].push_back(s);
    }
    planFusedAdds();
    // The model's inputs, copied in (a joined value's parts in its columns) in the form read.
    for (size_t i = 0; i < values; ++i) {
        const auto& value = m_plan.values[i];
        if ((value.externalInput < 0 && value.joins.empty()) || m_readers[i].empty())
            continue;
        auto form = homeForm(i);
        if (!form)
            return form.error();
        Op op;
        op.kind = value.joins.empty() ? Op::Kind::Input : Op::Kind::StageJoined;
        op.value = int(i);
        op.written = newBuffer(i, form.value());
        m_home[i] = op.written;
        if (op.kind == Op::Kind::Input) {
            const dnnl::memory::desc tensor(
                { m_batch, value.channels, value.height, value.width }, DataType::f32, Tag::nchw);
            // Made without memory: Program::run points it at the caller's tensor before executing
            // the op.
            op.external = dnnl::memory(tensor, m_shared.engine, DNNL_MEMORY_NONE);
            // Going in, an int8 value is divided by its scale: at 0.05 the factor is 20 and 1.5
            // becomes 30. The output copies multiply by the scale instead.
            auto attr = attributes();
            if (form.value().int8())
                attr.set_output_scales(0, { 1.0f / form.value().scale });
            dnnl::reorder::primitive_desc pd(
                m_shared.engine, tensor, m_shared.engine, m_program.m_buffers[size_t(op.written)].desc, attr);
            op.primitive = dnnl::reorder(pd);
            m_scratchpadBytes = std::max(m_scratchpadBytes, pd.scratchpad_desc().get_size());
        }
        m_program.m_ops.push_back(std::move(op));
    }
    for (size_t s = 0; s < m_plan.steps.size(); ++s) {
        const Step& step = m_plan.steps[s];
        Result<void> added;
        try {
            // A folded add gets no op, as its convolution has already written its value and set
            // its home. The table is read only now because addConvolution may have undone the
            // folding.
            if (isConvolution(step))
                added = addConvolution(s);
            else if (step.op == ConvolutionPlan::Op::Add)
                added = m_fusedInto[s] >= 0 ? Result<void> {} : addSum(s);
            else
                added = addActivation(s);
        } catch (const dnnl::error& error) {
            return dnnlError(DnnlSession::notAvailable,
                "oneDNN takes no step making \"" + m_plan.values[size_t(step.output)].name + "\" (" + error.what()
                    + ")");
        }
        if (!added)
            return added.error();
    }
    // The model's outputs, copied out as float32 NCHW.
    for (size_t i = 0; i < values; ++i) {
        const auto& value = m_plan.values[i];
        if (value.externalOutput < 0)
            continue;
        // There is no home for a model input that no step reads, nor for a convolution's own
        // result once an add is folded into it.
        const int home = m_home[i];
        if (home < 0)
            return dnnlError(DnnlSession::notAvailable, "output \"" + value.name + "\" is not made");
        Op op;
        op.kind = Op::Kind::Output;
        op.value = int(i);
        // Counting the copy as a read keeps the value's bytes from being reused before it is
        // copied out; place() also takes the reorder's source from here.
        op.reads = { home };
        const dnnl::memory::desc tensor(
            { m_batch, value.channels, value.height, value.width }, DataType::f32, Tag::nchw);
        op.external = dnnl::memory(tensor, m_shared.engine, DNNL_MEMORY_NONE);
        auto attr = attributes();
        const Form form = m_program.m_buffers[size_t(home)].form;
        if (form.int8())
            attr.set_output_scales(0, { form.scale });
        dnnl::reorder::primitive_desc pd(
            m_shared.engine, m_program.m_buffers[size_t(home)].desc, m_shared.engine, tensor, attr);
        op.primitive = dnnl::reorder(pd);
        m_scratchpadBytes = std::max(m_scratchpadBytes, pd.scratchpad_desc().get_size());
        m_program.m_ops.push_back(std::move(op));
    }
    return place();
}

// Works out from the ops when each buffer is in use, has planArena lay them out in one block, then
// binds the memories to the ops' arguments. It must come last: lifetimes are op positions, and a
// buffer added later would have no place.
Result<void> ProgramBuilder::place()
{
    auto& buffers = m_program.m_buffers;
    std::vector<ValueLifetime> lifetimes(buffers.size());
    std::vector<bool> written(buffers.size(), false);
    for (size_t b = 0; b < buffers.size(); ++b) {
        lifetimes[b].bytes = buffers[b].desc.get_size();
        lifetimes[b].continues = buffers[b].continues;
    }
    for (size_t k = 0; k < m_program.m_ops.size(); ++k) {
        const Op& op = m_program.m_ops[k];
        for (const int read : op.reads)
            lifetimes[size_t(read)].last = std::max(lifetimes[size_t(read)].last, int(k));
        // Only the first write starts a lifetime. A folded add's output may be filled by a copy or
        // reorder and then written by the convolution; starting at the second write would let
        // another buffer use those bytes in between.
        if (op.written >= 0 && !written[size_t(op.written)]) {
            written[size_t(op.written)] = true;
            lifetimes[size_t(op.written)].first = int(k);
            lifetimes[size_t(op.written)].last = std::max(lifetimes[size_t(op.written)].last, int(k));
        }
    }
    const ArenaPlan arena = planArena(lifetimes, alignment);
    // A folded add's other term must lie where the convolution writes its sum.
    for (const auto& [written, other] : m_claims) {
        // The convolution adds to whatever lies in its output buffer, so if the layout kept the
        // two apart the sum would use the wrong bytes. The build fails instead.
        if (arena.offsets[size_t(written)] != arena.offsets[size_t(other)])
            return dnnlError(DnnlSession::notAvailable, "a folded add's term is not in place");
    }
    m_program.m_arena.reset(static_cast<std::byte*>(std::aligned_alloc(alignment, std::max(arena.bytes, alignment))));
    // std::aligned_alloc is given a multiple of the alignment: 100 bytes become 128, and 0 becomes
    // 64, so a null result means the allocation failed.
    m_program.m_scratchpad.reset(static_cast<std::byte*>(std::aligned_alloc(
        alignment, std::max((m_scratchpadBytes + alignment - 1) / alignment * alignment, alignment))));
    if (!m_program.m_arena || !m_program.m_scratchpad)
        return dnnlError(DnnlSession::notAvailable, "no memory for the values of batch " + std::to_string(m_batch));
    for (size_t b = 0; b < buffers.size(); ++b)
        buffers[b].memory = dnnl::memory(buffers[b].desc, m_shared.engine, m_program.m_arena.get() + arena.offsets[b]);
    m_program.m_scratchpadMemory
        = dnnl::memory(dnnl::memory::desc({ int64_t(m_scratchpadBytes) }, DataType::u8, Tag::x), m_shared.engine,
            m_program.m_scratchpad.get());
    for (Op& op : m_program.m_ops) {
        for (const auto& [arg, buffer] : op.buffers)
            op.args[arg] = buffers[size_t(buffer)].memory;
        for (const auto& [arg, memory] : op.fixed)
            op.args[arg] = memory;
        // Input and output ops list no buffers, so their two sides are bound here. The argument
        // shares its handle with op.external, which lets Program::run swap the tensor without
        // binding again.
        if (op.kind == Op::Kind::Input) {
            op.args[DNNL_ARG_FROM] = op.external;
            op.args[DNNL_ARG_TO] = buffers[size_t(op.written)].memory;
        } else if (op.kind == Op::Kind::Output) {
            op.args[DNNL_ARG_FROM] = buffers[size_t(op.reads[0])].memory;
            op.args[DNNL_ARG_TO] = op.external;
        }
        // The other kinds, Copy and StageJoined, execute no primitive and need no scratchpad.
        if (op.kind == Op::Kind::Primitive || op.kind == Op::Kind::Input || op.kind == Op::Kind::Output)
            op.args[DNNL_ARG_SCRATCHPAD] = m_program.m_scratchpadMemory;
    }
    return {};
}

} // namespace platform::ml::onednn
