#pragma once

#include <functional>

namespace platform {

// Somewhere to run work later (a serial queue, the main thread).
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) const = 0;
};

} // namespace platform
