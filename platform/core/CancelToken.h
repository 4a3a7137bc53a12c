#pragma once

#include "Error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// A shared cancellation flag. Copies share one state; cancel() may be called from any thread
// and runs the registered callbacks on that thread, once.
class CancelToken {
public:
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void reset();

    private:
        friend class CancelToken;
        struct State;
        Registration(std::shared_ptr<State> state, uint64_t id);
        std::weak_ptr<State> m_state;
        uint64_t m_id = 0;
    };

    CancelToken();

    bool isCancelled() const;
    void cancel() const;
    // Throws CancellationError once cancelled.
    void checkCancelled() const;
    // Runs `callback` when the token is cancelled; at once (on this thread) when it already is.
    // Dropping the registration unregisters it.
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

    bool operator==(const CancelToken& other) const { return m_state == other.m_state; }

private:
    std::shared_ptr<Registration::State> m_state;
};

struct CancelToken::Registration::State {
    std::mutex mutex;
    bool cancelled = false;
    uint64_t nextId = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
};

} // namespace platform
