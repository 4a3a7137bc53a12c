// Building a oneDNN session's program: the plan's steps as primitives over buffers laid out in one
// block, each value held in the form its readers take it in.
#include "platform/ml/DnnlProgramBuilder.h"

#include "platform/ml/DnnlSession.h"
#include "platform/ml/PlanScales.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace platform::ml::onednn {

// Turns the plan's steps into oneDNN primitives over numbered buffers. Each value has a home
// buffer, in the form homeForm picks from its producer and readers. A step asks sourceOf for an
// input in the form it reads, and gets the home buffer, an earlier conversion or a new one made by
// an added reorder. Adds may be folded into a convolution that makes one of their terms, and
// packed filters are kept in the shared model for other programs to use. Producers and readers
// must be known before forms or fused adds are chosen, and steps must be added in plan order.
Result<Form> ProgramBuilder::homeForm(size_t value) const
{
    const auto& v = m_plan.values[value];
    if (!m_shared.int8 || v.externalOutput >= 0)
        return Form {};
    const bool int8Readers
        = std::any_of(m_readers[value].begin(), m_readers[value].end(), [&](size_t s) { return int8Step(s); });
    // Read by float steps only: an int8 step writes it as float32 (no rounding to the value's
    // steps), a model input is copied in as it is.
    if (!int8Readers)
        return Form {};
    // A float step's result stays float32; an int8 reader gets its integers through a reorder in
    // bufferIn.
    const int producer = m_producer[value];
    if (producer >= 0 && !int8Step(size_t(producer)))
        return Form {};
    const bool floatReaders
        = std::any_of(m_readers[value].begin(), m_readers[value].end(), [&](size_t s) { return !int8Step(s); });
    // A model input with both kinds of reader stays float32, so the float steps see the exact
    // numbers and only the int8 steps read rounded ones.
    if (producer < 0 && floatReaders)
        return Form {};
    const Form form = m_shared.quantised[value];
    if (!form.int8())
        return dnnlError(ConvolutionPlan::missingScales, "no int8 form for \"" + v.name + "\"");
    return form;
}

Result<Form> ProgramBuilder::formReadBy(size_t value, size_t step) const
{
    if (!int8Step(step))
        return Form {};
    // This is the same form homeForm gives an int8 home, so an int8 reader of such a value needs
    // no conversion.
    const Form form = m_shared.quantised[value];
    if (!form.int8())
        return dnnlError(ConvolutionPlan::missingScales, "no int8 form for \"" + m_plan.values[value].name + "\"");
    return form;
}

Result<std::pair<int, Form>> ProgramBuilder::sourceOf(size_t value, size_t step)
{
    auto form = formReadBy(value, step);
    if (!form)
        return form.error();
    // This may append a reorder to the program, so it must be called before the operation that
    // reads the buffer is appended.
    auto buffer = bufferIn(value, form.value());
    if (!buffer)
        return buffer.error();
    return std::make_pair(buffer.value(), form.value());
}

int ProgramBuilder::newBuffer(size_t value, Form form)
{
    Program::Buffer buffer;
    buffer.desc = descOf(value, form.type);
    buffer.value = int(value);
    buffer.form = form;
    m_program.m_buffers.push_back(std::move(buffer));
    // Buffers are referred to by index because growing the vector can move them; a reference kept
    // across this call could dangle.
    return int(m_program.m_buffers.size()) - 1;
}

Result<int> ProgramBuilder::bufferIn(size_t value, Form form)
{
    const int home = m_home[value];
    if (home < 0)
        return dnnlError(DnnlSession::notAvailable, "\"" + m_plan.values[value].name + "\" is read before it is made");
    if (m_program.m_buffers[size_t(home)].form == form)
        return home;
    // A second reader wanting the same form shares the first one's conversion.
    for (const int other : m_converted[value]) {
        if (m_program.m_buffers[size_t(other)].form == form)
            return other;
    }
    const int converted = newBuffer(value, form);
    m_converted[value].push_back(converted);
    // Going from scale 0.5 to 0.25 gives a factor of 2: the integer 3, which stands for 1.5,
    // becomes 6.
    const Form from = m_program.m_buffers[size_t(home)].form;
    // real = scale * q: the reorder multiplies by the source's scale over the target's.
    auto reordered = addReorder(home, converted, from.scale / form.scale);
    if (!reordered)
        return reordered.error();
    return converted;
}

void ProgramBuilder::planFusedAdds()
{
    m_fusedInto.assign(m_plan.steps.size(), -1);
    m_fusedAdd.assign(m_plan.steps.size(), -1);
    for (size_t a = 0; a < m_plan.steps.size(); ++a) {
        const Step& add = m_plan.steps[a];
        if (add.op != ConvolutionPlan::Op::Add || m_plan.values[size_t(add.output)].externalOutput >= 0)
            continue;
        int best = -1;
        // Either term may be the convolution's, so both orders are tried. If the terms come from
        // convolutions at steps 3 and 5, only step 5 qualifies: at step 3 the other term would not
        // exist yet. A model input has producer -1 and so always counts as made earlier.
        for (size_t k = 0; k < 2; ++k) {
            const size_t term = size_t(add.inputs[k]), other = size_t(add.inputs[1 - k]);
            const int producer = m_producer[term];
            // The term is a convolution's, read by this add alone; the other term is made before it.
            if (term == other || producer < 0 || !isConvolution(m_plan.steps[size_t(producer)])
                || m_readers[term].size() != 1 || m_plan.values[term].externalOutput >= 0
                || m_fusedAdd[size_t(producer)] >= 0 || m_producer[other] >= producer)
                continue;
            if (best < 0 || producer > best)
                best = producer;
        }
        if (best >= 0) {
            // The link is recorded both ways, so the add can find its convolution and the
            // convolution its add.
            m_fusedInto[a] = best;
            m_fusedAdd[size_t(best)] = int(a);
        }
    }
}

dnnl::primitive_attr ProgramBuilder::attributes() const
{
    dnnl::primitive_attr attr;
    // In user mode a primitive does not allocate its own working memory; it has to be passed in
    // when the primitive runs.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
}

void ProgramBuilder::appendClamp(dnnl::post_ops& ops, const Step& step, Form form) const
{
    float lo = step.outputMin, hi = step.outputMax;
    if (lo == -infinity && hi == infinity)
        return;
    if (form.int8()) {
        // The result is rounded into the form's integers, which bound it as well.
        lo /= form.scale;
        hi /= form.scale;
        // For u8 with scale 0.02, a clamp to 0..6 becomes 0..300, which saturation to 0..255
        // already covers, so nothing is appended. With scale 0.05 it becomes 0..120 and must still
        // be clipped.
        const float least = form.type == DataType::u8 ? 0.0f : -128.0f;
        const float most = form.type == DataType::u8 ? 255.0f : 127.0f;
        if (lo <= least && hi >= most)
            return;
    }
    if (lo == 0 && hi == infinity) {
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        return;
    }
    // An open side is replaced by the largest finite float, so the clip gets finite bounds.
    const float big = std::numeric_limits<float>::max();
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, std::max(lo, -big), std::min(hi, big));
}

dnnl::memory ProgramBuilder::packedFilter(size_t s, const dnnl::memory::desc& wanted, const Step& step)
{
    // The cache belongs to the shared model, which several sessions may build from at once.
    // Holding the lock through the reorder also keeps two of them from packing the same filter
    // twice.
    std::lock_guard lock(m_shared.packedMutex);
    auto& packed = m_shared.packed[s];
    // A step can have several packed copies, one for each layout its primitives ask for.
    for (const auto& memory : packed) {
        if (memory.get_desc() == wanted)
            return memory;
    }
    // The plan's layout: output channels by group, then the kernel's rows and columns, then the
    // group's input channels.
    const int64_t groups = step.groups, out = int64_t(step.groupOutputChannels), in = int64_t(step.groupInputChannels);
    const int64_t kh = step.kernel[0], kw = step.kernel[1];
    const DataType type = m_shared.int8 ? DataType::s8 : DataType::f32;
    // The strides describe the plan's order without moving data. For an ungrouped 3x3 kernel with
    // 2 input channels they are 18, 1, 6 and 2: the next output channel is 18 elements on, the
    // next input channel 1, the next row 6 and the next column 2.
    dnnl::memory::desc plain = groups > 1
        ? dnnl::memory::desc({ groups, out, in, kh, kw }, type, { out * kh * kw * in, kh * kw * in, 1, kw * in, in })
        : dnnl::memory::desc({ out, in, kh, kw }, type, { kh * kw * in, 1, kw * in, in });
    void* data = m_shared.int8 ? static_cast<void*>(m_shared.filters[s].weights.data())
                               : static_cast<void*>(const_cast<float*>(step.filter));
    dnnl::memory source(plain, m_shared.engine, data);
    dnnl::memory target(wanted, m_shared.engine);
    dnnl::stream stream(m_shared.engine);
    dnnl::reorder(source, target).execute(stream, source, target);
    // The copy must be complete before the memory enters the cache, where others will take it as
    // ready.
    stream.wait();
    packed.push_back(target);
    return target;
}

void ProgramBuilder::addPrimitive(Op op, const dnnl::primitive_desc_base& pd)
{
    // Only the largest need is kept, since the program's primitives take turns with one
    // scratchpad.
    m_scratchpadBytes = std::max(m_scratchpadBytes, pd.scratchpad_desc().get_size());
    m_program.m_ops.push_back(std::move(op));
}

Result<void> ProgramBuilder::addReorder(int from, int to, float scale)
{
    auto attr = attributes();
    if (scale != 1.0f)
        attr.set_output_scales(0, { scale });
    const auto& source = m_program.m_buffers[size_t(from)].desc;
    const auto& target = m_program.m_buffers[size_t(to)].desc;
    dnnl::reorder::primitive_desc pd(m_shared.engine, source, m_shared.engine, target, attr);
    Op op;
    op.primitive = dnnl::reorder(pd);
    // Only buffer indices are stored here; the memory arguments are made once the buffers have
    // been placed.
    op.buffers = { { DNNL_ARG_FROM, from }, { DNNL_ARG_TO, to } };
    op.reads = { from };
    op.written = to;
    addPrimitive(std::move(op), pd);
    return {};
}

} // namespace platform::ml::onednn
