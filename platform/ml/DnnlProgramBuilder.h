#pragma once

// The builder of a oneDNN session's program (see DnnlProgram.h), shared by its sources.

#include "platform/ml/DnnlProgram.h"
#include "platform/ml/PlanScales.h"

#include <limits>
#include <vector>

namespace platform::ml::onednn {

using Op = Program::Op;
using Tag = dnnl::memory::format_tag;
using Step = ConvolutionPlan::Step;
inline constexpr size_t alignment = 64;
inline constexpr float infinity = std::numeric_limits<float>::infinity();

inline bool isConvolution(const Step& step)
{
    return step.op == ConvolutionPlan::Op::Convolution || step.op == ConvolutionPlan::Op::Deconvolution;
}

// Turns the plan into the program's ops and buffers, then places the buffers.
class ProgramBuilder {
public:
    ProgramBuilder(SharedModel& shared, Program& program, int64_t batch)
        : m_shared(shared)
        , m_plan(shared.plan)
        , m_program(program)
        , m_batch(batch)
    {
    }

    Result<void> build();

private:
    bool int8Step(size_t s) const { return m_shared.int8 && isInt8Op(m_plan.steps[s].op); }
    Result<Form> homeForm(size_t value) const;
    Result<Form> formReadBy(size_t value, size_t step) const;
    // The buffer `step` reads `value` from, in the form it reads it in (see bufferIn).
    Result<std::pair<int, Form>> sourceOf(size_t value, size_t step);
    int newBuffer(size_t value, Form form);
    // The buffer holding `value` in `form`, converted from its home buffer (by an op added now) the
    // first time it is asked for.
    Result<int> bufferIn(size_t value, Form form);
    // Where an add's sum is folded into the convolution making one of its terms: that convolution's
    // step for each such add, by the add's step.
    void planFusedAdds();
    dnnl::primitive_attr attributes() const;
    // A clamp as a post-op on a result held in `form` (bounds in real units); none when the form's
    // own range holds it.
    void appendClamp(dnnl::post_ops& ops, const Step& step, Form form) const;
    struct Made {
        dnnl::primitive primitive;
        dnnl::memory::desc packed; // the filter's layout it reads
        size_t scratchpadBytes = 0;
    };
    // A convolution or deconvolution step's primitive. Throws what oneDNN throws.
    Made makeConvolution(size_t s, const dnnl::memory::desc& source, const dnnl::memory::desc& target,
        const dnnl::primitive_attr& attr) const;
    Result<void> addConvolution(size_t s);
    Result<void> addSum(size_t s);
    Result<void> addActivation(size_t s);
    Result<void> addReorder(int from, int to, float scale);
    void addPrimitive(Op op, const dnnl::primitive_desc_base& pd);
    dnnl::memory packedFilter(size_t s, const dnnl::memory::desc& wanted, const Step& step);
    Result<void> place();

    dnnl::memory::desc descOf(size_t value, DataType type) const
    {
        const auto& v = m_plan.values[value];
        return dnnl::memory::desc({ m_batch, v.channels, v.height, v.width }, type, Tag::nhwc);
    }

    SharedModel& m_shared;
    const ConvolutionPlan& m_plan;
    Program& m_program;
    int64_t m_batch;
    std::vector<std::vector<size_t>> m_readers; // per value, the steps reading it
    std::vector<int> m_producer; // per value, its step (-1: a model input)
    std::vector<int> m_home; // per value, its buffer as made (-1: none yet)
    std::vector<std::vector<int>> m_converted; // per value, its other buffers
    std::vector<int> m_fusedInto; // per add step, the convolution's step (-1: not folded)
    std::vector<int> m_fusedAdd; // per convolution step, the add it folds in (-1: none)
    std::vector<std::pair<int, int>> m_claims; // buffers that must take over another's bytes
    size_t m_scratchpadBytes = 0;
};

} // namespace platform::ml::onednn
