#pragma once

// The session DnnlSession makes: a lowered plan built into a program of oneDNN primitives over
// one block of memory, one program per batch size.

#include "platform/ml/DnnlProgram.h"
#include "platform/ml/DnnlSharedModel.h"
#include "platform/ml/InferenceSession.h"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>

namespace platform::ml::onednn {

class GraphSession final : public InferenceSession {
public:
    GraphSession(std::shared_ptr<SharedModel> shared, const SessionOptions& options);

    const std::vector<TensorDesc>& inputs() const override { return m_shared->model->inputs(); }
    const std::vector<TensorDesc>& outputs() const override { return m_shared->model->outputs(); }
    std::string_view backendName() const override { return m_shared->int8 ? "oneDNN int8" : "oneDNN"; }
    Result<void> prepare(int64_t batch);
    Result<void> run(std::span<const Tensor> in, std::span<Tensor> out) override;
    Result<std::unique_ptr<InferenceSession>> sibling(const SessionOptions& options) override;
    void onEachThread(const std::function<void(size_t index)>& task) override;

private:
    std::shared_ptr<SharedModel> m_shared;
    int m_threads;
    int m_maxBatch;
    dnnl::stream m_stream;
    std::map<int64_t, std::unique_ptr<Program>> m_programs;
};

} // namespace platform::ml::onednn
