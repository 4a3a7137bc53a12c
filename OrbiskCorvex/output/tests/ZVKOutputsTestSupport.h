/*
 * Lets the output tests run the engine without its usual surroundings. Work for the engine's main
 * queue is posted to Qt's main thread, so a test that waits by running the event loop also carries
 * out that work. The frame source delivers no frames and just counts the manager's start and stop
 * requests, while the probe keeps a completion's outcome until the test reads it.
 */
#pragma once

#include "Blendora/BDMainQueue.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputsManager.h"
#include "platform/core/MainThread.h"

#include <atomic>
#include <memory>
#include <optional>

// The engine's main queue is the test's Qt main thread, so waits on conditions run it.
class MainThreadExecutor : public platform::Executor {
public:
    void post(std::function<void()> work) const override { platform::postToMain(std::move(work)); }
};

inline void useQtMainThreadAsEngineMainQueue()
{
    BDSetMainQueue(std::make_shared<MainThreadExecutor>());
}

// A frame source that records what the manager asks of it.
class RecordingFrameSource : public ZVKOutputsManagerFrameSource {
public:
    void addListener(std::weak_ptr<ZVKOutputsManager> listener) override { m_listener = std::move(listener); }
    void removeListener(const ZVKOutputsManager*) override { m_listener.reset(); }
    platform::Size outputVideoSize() const override { return { 64, 48 }; }
    void setRunning(bool running) override
    {
        m_running = running;
        ++m_setRunningCalls;
    }
    bool running() const { return m_running; }
    int setRunningCalls() const { return m_setRunningCalls; }

private:
    std::weak_ptr<ZVKOutputsManager> m_listener;
    std::atomic<bool> m_running { false };
    std::atomic<int> m_setRunningCalls { 0 };
};

// Collects one completion.
struct CompletionProbe {
    std::shared_ptr<std::optional<std::pair<bool, ZVKErrorRef>>> result
        = std::make_shared<std::optional<std::pair<bool, ZVKErrorRef>>>();
    ZVKOutputCompletion callback() const
    {
        // The callback shares ownership of the result, so one that arrives after the probe is gone
        // still writes to valid memory.
        auto r = result;
        return [r](bool success, ZVKErrorRef error) { *r = std::make_pair(success, error); };
    }
    bool done() const { return result->has_value(); }
    // Like error(), to be called once done() is true, since an empty optional must not be
    // dereferenced.
    bool success() const { return (*result)->first; }
    ZVKErrorRef error() const { return (*result)->second; }
};
