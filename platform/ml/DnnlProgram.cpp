// Running a oneDNN session's program for a batch size.
#include "platform/ml/DnnlProgram.h"

#include "platform/ml/DnnlProgramBuilder.h"
#include "platform/ml/DnnlSession.h"
#include "platform/ml/DnnlThreads.h"
#include "platform/ml/PlanStaging.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace platform::ml::onednn {

namespace {

// A float as the integer of `form` holds it: to the nearest step, ties to even, saturated. Saturated
// first, then rounded in the processor's own rounding mode (to nearest, ties to even, as
// nearbyint's), which takes one instruction where nearbyint is a call into libm for each number.
template <typename T> T quantised(float v, float scale)
{
    constexpr float lo = float(std::numeric_limits<T>::min()), hi = float(std::numeric_limits<T>::max());
    // With scale 0.5, 1.25 becomes 2.5 and rounds to 2, the even neighbour; 200 becomes 400, which
    // a uint8_t holds as 255. Clamping must come before the conversion, as a float beyond the
    // integer's range has no usable result.
    float x = v / scale;
    x = x < lo ? lo : x > hi ? hi : x;
#if defined(__SSE__)
    return T(_mm_cvtss_si32(_mm_set_ss(x)));
#else
    return T(std::lrint(x));
#endif
}

} // namespace

Result<std::unique_ptr<Program>> Program::build(SharedModel& shared, int64_t batch, int threads)
{
    auto program = std::make_unique<Program>();
    // A plain pointer: the shared model must outlive the program, which reads the plan through it
    // on every run.
    program->m_shared = &shared;
    program->m_batch = batch;
    // oneDNN fixes the threads of a primitive's parallel regions when it makes the primitive.
    CallerThreads caller(threads);
    try {
        // The builder writes operations and buffers straight into the program. If it fails or
        // throws, the half-filled program is dropped here and no caller sees it.
        ProgramBuilder builder(shared, *program, batch);
        auto built = builder.build();
        if (!built)
            return built.error();
    } catch (const dnnl::error& error) {
        return dnnlError(DnnlSession::notAvailable,
            shared.model->fileName() + ": oneDNN cannot run the plan (" + error.what() + ")");
    }
    return program;
}

Result<void> Program::run(dnnl::stream& stream, const std::vector<TensorDesc>& inputs,
    const std::vector<TensorDesc>& outputs, std::span<const Tensor> in, std::span<Tensor> out)
{
    const ConvolutionPlan& plan = m_shared->plan;
    auto tensorOf = [](auto& tensors, const std::string& name) {
        // The search result is used without a test for the end, so this relies on the tensors
        // having been checked against the model's names beforehand.
        return std::find_if(tensors.begin(), tensors.end(), [&](const Tensor& t) {
            return t.name == name;
        })->data.data();
    };
    auto inputData = [&](const ConvolutionPlan::Value& value) {
        return static_cast<const float*>(tensorOf(in, inputs[size_t(value.externalInput)].name));
    };
    for (Op& op : m_ops) {
        switch (op.kind) {
        case Op::Kind::Input:
            // The pointer changes with each run while the primitive stays. Copies of a
            // dnnl::memory share one handle, so a copy held in the arguments sees the new pointer
            // too. The const_cast is there because the setter takes a mutable pointer; the input
            // is only the source of the copy.
            op.external.set_data_handle(const_cast<float*>(inputData(plan.values[size_t(op.value)])));
            op.primitive.execute(stream, op.args);
            break;
        case Op::Kind::Output:
            op.external.set_data_handle(
                tensorOf(out, outputs[size_t(plan.values[size_t(op.value)].externalOutput)].name));
            op.primitive.execute(stream, op.args);
            break;
        case Op::Kind::Primitive:
            op.primitive.execute(stream, op.args);
            break;
        case Op::Kind::Copy: {
            // memcpy runs on the calling thread, outside the stream, so work already submitted
            // must finish first or the source could still be half written.
            stream.wait();
            const Buffer& from = m_buffers[size_t(op.buffers[0].second)];
            const Buffer& to = m_buffers[size_t(op.buffers[1].second)];
            // The byte count is the source's, so the target buffer must be at least that large.
            std::memcpy(to.memory.get_data_handle(), from.memory.get_data_handle(), from.desc.get_size());
            break;
        }
        case Op::Kind::StageJoined: {
            // Staging also writes outside the stream, into a block that earlier primitives may
            // still be using.
            stream.wait();
            const Buffer& target = m_buffers[size_t(op.written)];
            const auto& joined = plan.values[size_t(op.value)];
            void* data = target.memory.get_data_handle();
            // The form's integers stand for real = scale * q, so the two integer branches divide
            // by this scale; the float branch copies numbers unchanged.
            const float scale = target.form.scale;
            if (target.form.type == DataType::u8) {
                stageJoined(plan, joined, static_cast<uint8_t*>(data), m_batch, inputData,
                    [scale](float v) { return quantised<uint8_t>(v, scale); });
            } else if (target.form.type == DataType::s8) {
                stageJoined(plan, joined, static_cast<int8_t*>(data), m_batch, inputData,
                    [scale](float v) { return quantised<int8_t>(v, scale); });
            } else {
                stageJoined(plan, joined, static_cast<float*>(data), m_batch, inputData, [](float v) { return v; });
            }
            break;
        }
        }
    }
    // The caller may read the outputs or release its tensors as soon as this returns, so nothing
    // may still be running.
    stream.wait();
    return {};
}

} // namespace platform::ml::onednn
