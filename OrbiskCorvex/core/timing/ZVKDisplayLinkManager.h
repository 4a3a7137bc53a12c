#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/Executor.h"
#include "platform/core/MediaTime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The output time of a display-link tick.
struct ZVKTimeStamp {
    std::int64_t hostTime = 0; // CLOCK_MONOTONIC nanoseconds
    std::int64_t videoTime = 0;
    std::int32_t videoTimeScale = 0;
    std::int64_t videoRefreshPeriod = 0;
    double rateScalar = 1.0;
};

class ZVKDisplayLinkManager;

class ZVK_EXPORT ZVKDisplayLinkManagerDelegate {
public:
    virtual ~ZVKDisplayLinkManagerDelegate() = default;
    virtual void displayLinkManagerFiredAtTime(ZVKDisplayLinkManager* manager, const ZVKTimeStamp* time) = 0;
};

// The tick source: calls its handler at the display's refresh rate while running.
class ZVK_EXPORT ZVKDisplayLinkSource {
public:
    virtual ~ZVKDisplayLinkSource() = default;
    virtual void setHandler(std::function<void(const ZVKTimeStamp&)> handler) = 0;
    virtual void setIsRunning(bool running) = 0;
    virtual bool isRunning() const = 0;
    // Nominal refresh period; invalid when there is no display link.
    virtual platform::MediaTime nominalRefreshPeriod() const = 0;
};

// A thread that sleeps to absolute monotonic deadlines at a fixed rate (60 Hz by default).
class ZVK_EXPORT ZVKThreadDisplayLink : public ZVKDisplayLinkSource {
public:
    explicit ZVKThreadDisplayLink(double refreshRate = 60.0);
    ~ZVKThreadDisplayLink() override;
    void setHandler(std::function<void(const ZVKTimeStamp&)> handler) override;
    void setIsRunning(bool running) override;
    bool isRunning() const override { return m_running; }
    platform::MediaTime nominalRefreshPeriod() const override;

private:
    void loop();
    const double m_refreshRate;
    std::function<void(const ZVKTimeStamp&)> m_handler;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::atomic<bool> m_running { false };
    bool m_stopping = false;
    std::thread m_thread;
};

// One display link for the process, fanned out to listeners each at its own maximum rate.
class ZVK_EXPORT ZVKDisplayLinkManager : public std::enable_shared_from_this<ZVKDisplayLinkManager> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static std::shared_ptr<ZVKDisplayLinkManager> sharedManager();
    // A manager over its own tick source and clock (tests drive both).
    static std::shared_ptr<ZVKDisplayLinkManager> create(std::unique_ptr<ZVKDisplayLinkSource> source, Clock clock);
    ~ZVKDisplayLinkManager();

    void addListener(const std::shared_ptr<ZVKDisplayLinkManagerDelegate>& listener, double maxRefreshRate = 0);
    void removeListener(const std::shared_ptr<ZVKDisplayLinkManagerDelegate>& listener);
    bool containsListener(const std::shared_ptr<ZVKDisplayLinkManagerDelegate>& listener) const;
    bool running() const;
    void setRunning(bool running);
    bool displayLinkIsRunning() const { return m_displayLink->isRunning(); }
    platform::MediaTime nominalRefreshPeriod() const { return m_displayLink->nominalRefreshPeriod(); }

    static double timestampFromHostTime(std::int64_t hostTime);
    static std::int64_t hostTimeFromTimestamp(double seconds);

private:
    struct ListenerInfo {
        std::weak_ptr<ZVKDisplayLinkManagerDelegate> listener;
        const void* identity;
        double updateRate;
        std::chrono::steady_clock::time_point lastUpdateDate;
    };
    ZVKDisplayLinkManager(std::unique_ptr<ZVKDisplayLinkSource> source, Clock clock);
    void tick(const ZVKTimeStamp& time);
    void updateDisplayLink();

    std::unique_ptr<ZVKDisplayLinkSource> m_displayLink;
    Clock m_clock;
    mutable std::recursive_mutex m_storageLock;
    std::vector<std::shared_ptr<ListenerInfo>> m_storage;
    bool m_running = false;
};

// A repeating timer whose handler runs on an executor: start, pause, resume, invalidate.
class ZVK_EXPORT ZVKDispatchSourceTimer {
public:
    static std::shared_ptr<ZVKDispatchSourceTimer> newWithInterval(
        std::uint64_t intervalNs, std::uint64_t leewayNs, platform::Executor* queue, std::function<void()> block);
    ~ZVKDispatchSourceTimer();

    void start();
    void pause();
    void resume();
    void invalidate();
    bool isValid() const;
    std::uint64_t interval() const { return m_interval; }
    std::uint64_t leeway() const { return m_leeway; }
    platform::Executor* queue() const { return m_queue; }

private:
    struct Source;
    ZVKDispatchSourceTimer() = default;
    std::shared_ptr<Source> m_timer;
    bool m_isSuspended = false;
    bool m_isInvalidated = false;
    std::uint64_t m_interval = 0;
    std::uint64_t m_leeway = 0;
    platform::Executor* m_queue = nullptr;
    std::function<void()> m_block;
};
