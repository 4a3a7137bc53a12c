#pragma once

#include "platform/ml/InferenceSession.h"

#include <memory>
#include <mutex>

namespace platform::ml {

// A session that several threads may share: its runs take turns. For a model opened once per
// process and used by whoever needs it.
class SerializedSession final : public InferenceSession {
public:
    explicit SerializedSession(std::shared_ptr<InferenceSession> inner);

    const std::vector<TensorDesc>& inputs() const override { return m_inner->inputs(); }
    const std::vector<TensorDesc>& outputs() const override { return m_inner->outputs(); }
    Result<void> run(std::span<const Tensor> in, std::span<Tensor> out) override;
    std::string_view backendName() const override { return m_inner->backendName(); }
    Result<std::vector<std::vector<int64_t>>> outputShapes(
        const std::vector<std::vector<int64_t>>& inputShapes) override;
    Result<std::unique_ptr<InferenceSession>> sibling(const SessionOptions& options) override;
    void onEachThread(const std::function<void(size_t index)>& task) override;

private:
    std::shared_ptr<InferenceSession> m_inner;
    std::mutex m_mutex;
};

} // namespace platform::ml
