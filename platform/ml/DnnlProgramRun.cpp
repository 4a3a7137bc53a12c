// Running a oneDNN session: its programs, one per batch size, and its siblings.
#include "platform/ml/DnnlGraphSession.h"
#include "platform/ml/DnnlProgramBuilder.h"
#include "platform/ml/DnnlSession.h"
#include "platform/ml/OpenCvDnnSession.h"
#include "platform/ml/PlanStaging.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::ml::onednn {

namespace {

// The calling thread's OpenMP threads for as long as it lives.
class CallerThreads {
public:
    // The call's result is taken as the count to put back, so the object must be made before the
    // work it covers and outlive it.
    explicit CallerThreads(int threads)
        : m_before(setCallerThreads(threads))
    {
    }
    // Runs on early returns and exceptions too, so a failed build or run still gives the caller
    // its setting back.
    ~CallerThreads() { setCallerThreads(m_before); }
    CallerThreads(const CallerThreads&) = delete;
    CallerThreads& operator=(const CallerThreads&) = delete;

private:
    int m_before;
};

// A float as the integer of `form` holds it: to the nearest step, ties to even, saturated.
template <typename T> T quantised(float v, float scale)
{
    constexpr float lo = float(std::numeric_limits<T>::min()), hi = float(std::numeric_limits<T>::max());
    // With a scale of 0.5, 1.25 is 2.5 steps and becomes 2, while 200 is 400 steps and becomes 255
    // as a u8. The clamp comes before the cast because casting a float outside T's range is
    // undefined.
    return T(std::clamp(std::nearbyint(v / scale), lo, hi));
}

} // namespace

Result<std::unique_ptr<Program>> Program::build(SharedModel& shared, int64_t batch, int threads)
{
    auto program = std::make_unique<Program>();
    // A bare pointer that run() reads the plan through: the shared model must outlive the program.
    program->m_shared = &shared;
    program->m_batch = batch;
    // oneDNN fixes the threads of a primitive's parallel regions when it makes the primitive.
    CallerThreads caller(threads);
    try {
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

// Goes through the ops in the order the builder added them. Their arguments were bound once in
// place() and only the external handles change here, so two runs of one program must not overlap:
// they would share those handles and the arena.
Result<void> Program::run(dnnl::stream& stream, const std::vector<TensorDesc>& inputs,
    const std::vector<TensorDesc>& outputs, std::span<const Tensor> in, std::span<Tensor> out)
{
    const XnnpackPlan& plan = m_shared->plan;
    // Tensors are matched by name, so their order in the span does not matter. The match is
    // dereferenced at once: the name has to be there.
    auto tensorOf = [](auto& tensors, const std::string& name) {
        return std::find_if(tensors.begin(), tensors.end(), [&](const Tensor& t) {
            return t.name == name;
        })->data.data();
    };
    auto inputData = [&](const XnnpackPlan::Value& value) {
        return static_cast<const float*>(tensorOf(in, inputs[size_t(value.externalInput)].name));
    };
    for (Op& op : m_ops) {
        switch (op.kind) {
        case Op::Kind::Input:
            // The cast is for oneDNN's signature; the tensor is the reorder's source and is not
            // written. op.args refers to the same memory object, so the primitive sees the new
            // pointer.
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
            // The memcpy is not queued on the stream, so primitives submitted earlier, which may
            // still be making the source, have to finish first.
            stream.wait();
            const Buffer& from = m_buffers[size_t(op.buffers[0].second)];
            const Buffer& to = m_buffers[size_t(op.buffers[1].second)];
            std::memcpy(to.memory.get_data_handle(), from.memory.get_data_handle(), from.desc.get_size());
            break;
        }
        case Op::Kind::StageJoined: {
            stream.wait();
            const Buffer& target = m_buffers[size_t(op.written)];
            const auto& joined = plan.values[size_t(op.value)];
            void* data = target.memory.get_data_handle();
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
    // Once this returns the caller may read the outputs and free the inputs, so nothing may still
    // be running.
    stream.wait();
    return {};
}

GraphSession::GraphSession(std::shared_ptr<SharedModel> shared, const SessionOptions& options)
    : m_shared(std::move(shared))
    , m_threads(sessionThreads(options))
    , m_maxBatch(options.maxBatch)
    , m_stream(m_shared->engine)
{
}

// Builds the program for a batch size the first time it is needed and keeps it for later runs. A
// failed build is not stored, so the next call tries again.
Result<void> GraphSession::prepare(int64_t batch)
{
    if (m_programs.count(batch))
        return {};
    auto program = Program::build(*m_shared, batch, m_threads);
    if (!program)
        return program.error();
    m_programs.emplace(batch, std::move(program.value()));
    return {};
}

Result<void> GraphSession::run(std::span<const Tensor> in, std::span<Tensor> out)
{
    auto checked = checkBatch(*this, in, out, m_maxBatch, errorDomain);
    if (!checked)
        return checked.error();
    const int64_t batch = checked.value();
    auto prepared = prepare(batch);
    if (!prepared)
        return prepared.error();
    // The copies in and out, and any step outside a primitive's own threads, take the session's.
    CallerThreads caller(m_threads);
    try {
        return m_programs.at(batch)->run(m_stream, inputs(), outputs(), in, out);
    } catch (const dnnl::error& error) {
        return dnnlError(25, m_shared->model->fileName() + ": oneDNN inference failed (" + error.what() + ")");
    }
}

// The new session shares the model data and engine but has its own stream and programs. Batch 1 is
// built right away, so a plan oneDNN refuses is reported here and not by the first run.
Result<std::unique_ptr<InferenceSession>> GraphSession::sibling(const SessionOptions& options)
{
    if (options.maxBatch < 1)
        return dnnlError(23, m_shared->model->fileName() + ": maxBatch must be at least 1");
    auto session = std::make_unique<GraphSession>(m_shared, options);
    auto prepared = session->prepare(1);
    if (!prepared)
        return prepared.error();
    return std::unique_ptr<InferenceSession>(std::move(session));
}

void GraphSession::onEachThread(const std::function<void(size_t index)>& task)
{
    onEachOmpThread(m_threads, task);
}

} // namespace platform::ml::onednn
