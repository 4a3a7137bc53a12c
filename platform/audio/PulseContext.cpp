/*
 * Connects to the PulseAudio server on a threaded main loop and turns libpulse's asynchronous
 * calls into blocking queries. A query takes the loop lock, starts an operation and sleeps in
 * waitFor; its callback fills a struct on the caller's stack from the loop thread, then calls
 * signal to wake the sleeper. Connecting uses the same wait and signal pair on the connection
 * state. Server events go the other way: the subscribe callback translates them and dispatchEvent
 * hands them to the registered handlers. Where the loop lock and the handler mutex are both held,
 * the loop lock is taken first.
 */
#include "PulseContext.h"

#include <pulse/pulseaudio.h>

namespace platform {

namespace {

std::map<std::string, std::string> toMap(const pa_proplist* list)
{
    std::map<std::string, std::string> properties;
    // The cursor of the iteration: it must start as null, and libpulse returns a null key at the
    // end.
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(list, &state)) {
        // A value that is not text, such as binary data, comes back as null and its key is left
        // out.
        if (const char* value = pa_proplist_gets(list, key))
            properties.emplace(key, value);
    }
    return properties;
}

PulseError errorOf(pa_context* context)
{
    // The error code belongs to the connection, not to one call, so read it before another call
    // can replace it.
    const int code = context ? pa_context_errno(context) : PA_ERR_INTERNAL;
    return PulseError { code, pa_strerror(code) };
}

// Lives on the stack of devices(), which stays in waitFor while the loop thread appends to it.
struct DeviceQuery {
    const PulseContext* owner;
    std::vector<PulseDeviceInfo> devices;
};

// Sink and source records share these fields.
template <class Info> PulseDeviceInfo deviceInfo(PulseDeviceInfo::Kind kind, const Info& info)
{
    PulseDeviceInfo device;
    device.kind = kind;
    device.index = info.index;
    device.name = info.name ? info.name : "";
    // A device without a description shows its name, so the text is empty only when both are
    // missing.
    device.description = info.description ? info.description : device.name;
    device.sampleRateHz = info.sample_spec.rate;
    device.channelCount = info.sample_spec.channels;
    // A configured latency of 0 counts as unset: 0 with a current latency of 25000 gives 25000,
    // while 40000 configured gives 40000.
    device.latencyUsec = info.configured_latency ? info.configured_latency : info.latency;
    device.properties = toMap(info.proplist);
    return device;
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* query = static_cast<DeviceQuery*>(userdata);
    // The callback comes once per device, then a last time with eol set and no record, also when
    // the lookup failed. Only that last call wakes the waiter.
    if (eol || !info) {
        query->owner->signal();
        return;
    }
    query->devices.push_back(deviceInfo(PulseDeviceInfo::Kind::sink, *info));
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* query = static_cast<DeviceQuery*>(userdata);
    if (eol || !info) {
        query->owner->signal();
        return;
    }
    auto device = deviceInfo(PulseDeviceInfo::Kind::source, *info);
    // A source that monitors no sink carries PA_INVALID_INDEX here.
    device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    query->devices.push_back(std::move(device));
}

} // namespace

PulseContext::Lock::Lock(const PulseContext& context)
    : m_mainloop(context.m_mainloop)
    , m_locked(!context.isLoopThread())
{
    // libpulse forbids taking this lock on the loop thread, whose callbacks already run with it
    // held.
    if (m_locked)
        pa_threaded_mainloop_lock(m_mainloop);
}

PulseContext::Lock::~Lock()
{
    if (m_locked)
        pa_threaded_mainloop_unlock(m_mainloop);
}

Result<std::shared_ptr<PulseContext>, PulseError> PulseContext::connect(
    const std::string& applicationName, const std::string& mediaRole)
{
    // The constructor is private, which rules out make_shared. Each early return below destroys
    // this half-built object, so the destructor copes with null members.
    std::shared_ptr<PulseContext> self(new PulseContext);
    self->m_mainloop = pa_threaded_mainloop_new();
    if (!self->m_mainloop)
        return PulseError { PA_ERR_INTERNAL, "Cannot create the sound server loop" };
    pa_threaded_mainloop_set_name(self->m_mainloop, "pulse-loop");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, applicationName.c_str());
    if (!mediaRole.empty())
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, mediaRole.c_str());
    // The name argument is null because the property list carries the application name. The
    // context copies the list, so it can be freed right after.
    self->m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->m_mainloop), nullptr, properties);
    pa_proplist_free(properties);
    if (!self->m_context)
        return PulseError { PA_ERR_INTERNAL, "Cannot create a sound server context" };

    // Set before connecting, so that no state change is missed. The callback only wakes the wait
    // below, which reads the state itself. It holds a plain pointer, which the destructor clears.
    pa_context_set_state_callback(
        self->m_context, [](pa_context*, void* userdata) { static_cast<PulseContext*>(userdata)->signal(); },
        self.get());
    pa_context_set_subscribe_callback(
        self->m_context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
            EventFacility facility = EventFacility::other;
            // One value packs the facility in its low bits and the kind of event above them. For
            // example 0x21 splits into 0x01, a source, and 0x20, removed.
            switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SINK:
                facility = EventFacility::sink;
                break;
            case PA_SUBSCRIPTION_EVENT_SOURCE:
                facility = EventFacility::source;
                break;
            case PA_SUBSCRIPTION_EVENT_SERVER:
                facility = EventFacility::server;
                break;
            default:
                break;
            }
            const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            const EventType eventType = kind == PA_SUBSCRIPTION_EVENT_NEW ? EventType::added
                : kind == PA_SUBSCRIPTION_EVENT_REMOVE                    ? EventType::removed
                                                                          : EventType::changed;
            static_cast<PulseContext*>(userdata)->dispatchEvent(facility, eventType, index);
        },
        self.get());

    // Without autospawn a missing server is an error instead of being launched. The loop thread
    // does not run yet, so no lock is needed.
    if (pa_context_connect(self->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return errorOf(self->m_context);
    if (pa_threaded_mainloop_start(self->m_mainloop) < 0)
        return PulseError { PA_ERR_INTERNAL, "Cannot start the sound server loop" };

    // Must stay declared after self: on an error return the lock is then released before the
    // destructor stops the loop, which would otherwise wait for a thread that needs this lock.
    Lock lock(*self);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(self->m_context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return errorOf(self->m_context);
        // Releases the lock while asleep and holds it again on return. State check and wait share
        // the lock, so a change cannot slip in between.
        pa_threaded_mainloop_wait(self->m_mainloop);
    }
    return self;
}

PulseContext::~PulseContext()
{
    // Joins the loop thread, so the rest needs no lock. For the same reason the last reference
    // must not be dropped on the loop thread or with the lock held.
    if (m_mainloop)
        pa_threaded_mainloop_stop(m_mainloop);
    if (m_context) {
        // Disconnecting changes the state, which would call back into this half-destroyed object.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_mainloop)
        pa_threaded_mainloop_free(m_mainloop);
}

bool PulseContext::isConnected() const
{
    Lock lock(*this);
    return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

bool PulseContext::isLoopThread() const
{
    return m_mainloop && pa_threaded_mainloop_in_thread(m_mainloop);
}

void PulseContext::waitFor(pa_operation* operation) const
{
    // A null operation is a request that could not be sent; the caller's result then keeps its
    // initial value.
    if (!operation)
        return;
    // Any callback may signal, so a wake-up proves nothing and the state is checked again. A lost
    // connection ends the wait too. Calling this on the loop thread would block the very thread
    // that has to signal.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING
        && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(m_mainloop);
    // Takes over the caller's reference, so callers must not use the operation afterwards.
    pa_operation_unref(operation);
}

void PulseContext::signal() const
{
    // Zero means the signaller does not wait to be acknowledged, so a signal with nobody waiting
    // does no harm.
    pa_threaded_mainloop_signal(m_mainloop, 0);
}

PulseError PulseContext::lastError() const
{
    Lock lock(*this);
    return errorOf(m_context);
}

std::optional<PulseServerInfo> PulseContext::serverInfo() const
{
    struct Query {
        const PulseContext* owner;
        std::optional<PulseServerInfo> info;
    } query { this, std::nullopt };
    Lock lock(*this);
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return std::nullopt;
    waitFor(pa_context_get_server_info(
        m_context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* query = static_cast<Query*>(userdata);
            // A failed request arrives with null info: the result stays empty, but the signal
            // below still ends the wait.
            if (info) {
                PulseServerInfo result;
                result.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
                result.defaultSourceName = info->default_source_name ? info->default_source_name : "";
                result.sampleRateHz = info->sample_spec.rate;
                query->info = result;
            }
            query->owner->signal();
        },
        &query));
    return query.info;
}

std::vector<PulseDeviceInfo> PulseContext::sinks() const
{
    return devices(PulseDeviceInfo::Kind::sink, nullptr);
}

std::vector<PulseDeviceInfo> PulseContext::sources() const
{
    return devices(PulseDeviceInfo::Kind::source, nullptr);
}

std::vector<PulseDeviceInfo> PulseContext::microphones() const
{
    auto found = sources();
    std::erase_if(found, [](const PulseDeviceInfo& source) { return source.isMonitor; });
    return found;
}

std::optional<PulseDeviceInfo> PulseContext::device(PulseDeviceInfo::Kind kind, const std::string& name) const
{
    auto found = devices(kind, &name);
    if (found.empty())
        return std::nullopt;
    return std::move(found.front());
}

// An empty list can mean no devices, an unknown name or a lost connection; callers cannot tell
// these apart.
std::vector<PulseDeviceInfo> PulseContext::devices(PulseDeviceInfo::Kind kind, const std::string* name) const
{
    DeviceQuery query { this, {} };
    Lock lock(*this);
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return {};
    const bool isSink = kind == PulseDeviceInfo::Kind::sink;
    pa_operation* operation;
    if (name)
        operation = isSink ? pa_context_get_sink_info_by_name(m_context, name->c_str(), onSinkInfo, &query)
                           : pa_context_get_source_info_by_name(m_context, name->c_str(), onSourceInfo, &query);
    else
        operation = isSink ? pa_context_get_sink_info_list(m_context, onSinkInfo, &query)
                           : pa_context_get_source_info_list(m_context, onSourceInfo, &query);
    waitFor(operation);
    // A member of a local is not moved implicitly on return, so this saves copying the list.
    return std::move(query.devices);
}

PulseContext::EventToken PulseContext::addEventHandler(EventHandler handler)
{
    uint64_t id;
    {
        // This mutex is released before the loop lock is taken. dispatchEvent takes it with the
        // loop lock held, so nesting them the other way round could deadlock.
        std::lock_guard guard(m_handlersMutex);
        id = m_nextHandlerId++;
        m_handlers.emplace(id, std::make_shared<EventHandler>(std::move(handler)));
    }
    {
        Lock lock(*this);
        // The first handler added while connected subscribes for all later ones. If the connection
        // is not ready the flag stays false and the next call tries again.
        if (!m_subscribed && pa_context_get_state(m_context) == PA_CONTEXT_READY) {
            const auto mask = pa_subscription_mask_t(
                PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
            // Drops only our reference; the request itself goes on.
            if (pa_operation* operation = pa_context_subscribe(m_context, mask, nullptr, nullptr))
                pa_operation_unref(operation);
            m_subscribed = true;
        }
    }
    // Handlers run with the loop lock held: taking it here means that once the token is gone,
    // its handler is neither running nor about to run (from the loop thread the lock is ours).
    auto remove = [this, id](void*) {
        Lock lock(*this);
        std::lock_guard guard(m_handlersMutex);
        m_handlers.erase(id);
    };
    // The pointer only makes the token non-null and is not deleted: the custom deleter runs remove
    // instead. Copies share it, so the handler goes with the last copy.
    return EventToken(static_cast<void*>(this), remove);
}

void PulseContext::dispatchEvent(EventFacility facility, EventType type, uint32_t index)
{
    // Handlers are called from a copy, outside the mutex, so that one may add or drop handlers
    // without locking it twice. The shared pointers keep a handler alive while it removes itself.
    std::vector<std::shared_ptr<EventHandler>> handlers;
    {
        std::lock_guard guard(m_handlersMutex);
        for (auto& [id, handler] : m_handlers)
            handlers.push_back(handler);
    }
    for (auto& handler : handlers)
        (*handler)(facility, type, index);
}

} // namespace platform
