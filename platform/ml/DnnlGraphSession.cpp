// A oneDNN session: its programs, one per batch size, and its siblings.
#include "platform/ml/DnnlGraphSession.h"

#include "platform/ml/DnnlThreads.h"
#include "platform/ml/OpenCvDnnSession.h"

namespace platform::ml::onednn {

// Runs a model through oneDNN with one program per batch size, built on first need and kept for
// later calls. A run checks the tensors, which yields the batch, makes sure that batch has a
// program, then executes it on the session's stream. Siblings share the model data but have their
// own programs, stream, thread count and batch limit. Programs hold a plain pointer to the shared
// model, so the session's own reference must outlive them.
GraphSession::GraphSession(std::shared_ptr<SharedModel> shared, const SessionOptions& options)
    : m_shared(std::move(shared))
    , m_threads(sessionThreads(options))
    , m_maxBatch(options.maxBatch)
    , m_stream(m_shared->engine)
{
}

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
        // The lookup cannot miss, since prepare has just put this batch in the map.
        return m_programs.at(batch)->run(m_stream, inputs(), outputs(), in, out);
    } catch (const dnnl::error& error) {
        return dnnlError(25, m_shared->model->fileName() + ": oneDNN inference failed (" + error.what() + ")");
    }
}

Result<std::unique_ptr<InferenceSession>> GraphSession::sibling(const SessionOptions& options)
{
    if (options.maxBatch < 1)
        return dnnlError(23, m_shared->model->fileName() + ": maxBatch must be at least 1");
    auto session = std::make_unique<GraphSession>(m_shared, options);
    // Building batch 1 here reports a plan oneDNN cannot run when the sibling is made, not at its
    // first run.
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
