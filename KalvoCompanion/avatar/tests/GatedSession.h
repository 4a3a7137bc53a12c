#pragma once

#include "platform/ml/InferenceSession.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace testing_support {

// Runs the real tiny model once the test opens its gate, so a test decides when a frame is late.
class GatedSession : public platform::ml::InferenceSession {
public:
    explicit GatedSession(std::shared_ptr<platform::ml::InferenceSession> inner)
        : m_inner(std::move(inner))
    {
    }
    const std::vector<platform::ml::TensorDesc>& inputs() const override { return m_inner->inputs(); }
    const std::vector<platform::ml::TensorDesc>& outputs() const override { return m_inner->outputs(); }
    std::string_view backendName() const override { return "gated"; }
    platform::Result<void> run(std::span<const platform::ml::Tensor> in, std::span<platform::ml::Tensor> out) override
    {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        for (const auto& tensor : in)
            if (tensor.name == "mels")
                m_mels.emplace_back(tensor.data.begin(), tensor.data.end());
        m_gate.notify_all();
        m_gate.wait(lock, [&] { return m_open || m_passes > 0; });
        if (!m_open)
            --m_passes;
        lock.unlock();
        return m_inner->run(in, out);
    }
    // Until the `count`th frame is being made (a lane starts its next frame only once it has
    // handed over the one before).
    void waitEntered(int count = 1)
    {
        std::unique_lock lock(m_mutex);
        m_gate.wait(lock, [&] { return m_entered >= count; });
    }
    // The same, false when nothing got that far by `timeout` (a frame that never comes fails the
    // test rather than hang it).
    bool waitEntered(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_gate.wait_for(lock, timeout, [&] { return m_entered >= count; });
    }
    int entered()
    {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_gate.notify_all();
    }
    // Lets one more frame through while the gate is closed (one waiting now, or the next to come).
    void pass()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_passes;
        }
        m_gate.notify_all();
    }
    // Frames from now on wait again.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }

    // The mel windows of the frames made, in order.
    std::vector<std::vector<float>> mels()
    {
        std::lock_guard lock(m_mutex);
        return m_mels;
    }

private:
    std::shared_ptr<platform::ml::InferenceSession> m_inner;
    std::vector<std::vector<float>> m_mels;
    std::mutex m_mutex;
    std::condition_variable m_gate;
    bool m_open = false;
    int m_passes = 0;
    int m_entered = 0;
};

} // namespace testing_support
