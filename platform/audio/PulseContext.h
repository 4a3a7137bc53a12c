#pragma once

#include "platform/core/Result.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_threaded_mainloop;
struct pa_operation;

namespace platform {

// What the sound server refused: libpulse's error code and its text.
struct PulseError {
    int code = 0;
    std::string message;
};

// One sink or source as the sound server lists it.
struct PulseDeviceInfo {
    enum class Kind { sink, source };
    Kind kind = Kind::sink;
    uint32_t index = 0;
    std::string name; // stable identifier ("alsa_output.usb-...")
    std::string description; // what users see
    bool isMonitor = false;
    uint32_t sampleRateHz = 0;
    int channelCount = 0;
    // The device's own latency: the configured one, else the current one.
    uint64_t latencyUsec = 0;
    std::map<std::string, std::string> properties; // "device.bus", "device.form_factor", ...
};

struct PulseServerInfo {
    std::string defaultSinkName;
    std::string defaultSourceName;
    uint32_t sampleRateHz = 0;
};

// A connection to the sound server on its own threaded main loop (thread "pulse-loop"). No Qt:
// the media libraries make their own connections with it, the program shares one (see
// SharedPulseContext.h).
// Stream and event callbacks run on that thread with the loop lock held; the synchronous
// queries below take the lock and must not be called from the loop thread.
class PulseContext {
public:
    enum class EventFacility { sink, source, server, other };
    enum class EventType { added, changed, removed };
    using EventHandler = std::function<void(EventFacility, EventType, uint32_t index)>;

    // Connects to the default server under the given client name; a media role ("phone")
    // travels to the streams of the connection. An error when no server answers.
    static Result<std::shared_ptr<PulseContext>, PulseError> connect(
        const std::string& applicationName, const std::string& mediaRole = {});

    ~PulseContext();
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    bool isConnected() const;
    pa_context* context() const { return m_context; }
    pa_threaded_mainloop* mainloop() const { return m_mainloop; }
    bool isLoopThread() const;

    // Holds the loop lock; recursive use from the loop thread is a no-op.
    class Lock {
    public:
        explicit Lock(const PulseContext& context);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_mainloop;
        bool m_locked;
    };
    // Waits for an operation while the lock is held (signals come from the callbacks).
    void waitFor(pa_operation* operation) const;
    void signal() const;
    // The last error of the connection.
    PulseError lastError() const;

    std::optional<PulseServerInfo> serverInfo() const;
    std::vector<PulseDeviceInfo> sinks() const;
    std::vector<PulseDeviceInfo> sources() const;
    // The sources that are not a sink's monitor: what users call microphones.
    std::vector<PulseDeviceInfo> microphones() const;
    // One sink or source by its name; none when the server has no such device.
    std::optional<PulseDeviceInfo> device(PulseDeviceInfo::Kind kind, const std::string& name) const;

    // Subscribes to sink, source and server events; the handler runs on the loop thread.
    // Several handlers may be added; each is removed by dropping its token, which must not
    // outlive the context. Once the token is gone its handler is not running and never runs again.
    using EventToken = std::shared_ptr<void>;
    [[nodiscard]] EventToken addEventHandler(EventHandler handler);

private:
    PulseContext() = default;
    void dispatchEvent(EventFacility facility, EventType type, uint32_t index);
    std::vector<PulseDeviceInfo> devices(PulseDeviceInfo::Kind kind, const std::string* name) const;

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    bool m_subscribed = false;
    mutable std::mutex m_handlersMutex;
    std::map<uint64_t, std::shared_ptr<EventHandler>> m_handlers;
    uint64_t m_nextHandlerId = 1;
};

} // namespace platform
