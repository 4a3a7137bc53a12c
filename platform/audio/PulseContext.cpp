#include "PulseContext.h"

#include <QCoreApplication>

#include <pthread.h>
#include <pulse/pulseaudio.h>

namespace platform {

namespace {

const QString errorDomain = QStringLiteral("PulseAudio");

std::map<QString, QString> toMap(const pa_proplist* list)
{
    std::map<QString, QString> properties;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(list, &state)) {
        if (const char* value = pa_proplist_gets(list, key))
            properties.emplace(QString::fromUtf8(key), QString::fromUtf8(value));
    }
    return properties;
}

struct DeviceQuery {
    const PulseContext* owner;
    std::vector<PulseDeviceInfo> devices;
};

} // namespace

PulseContext::Lock::Lock(const PulseContext& context)
    : m_mainloop(context.m_mainloop)
    , m_locked(!context.isLoopThread())
{
    if (m_locked)
        pa_threaded_mainloop_lock(m_mainloop);
}

PulseContext::Lock::~Lock()
{
    if (m_locked)
        pa_threaded_mainloop_unlock(m_mainloop);
}

Result<std::shared_ptr<PulseContext>> PulseContext::connect(const QString& applicationName)
{
    std::shared_ptr<PulseContext> self(new PulseContext);
    self->m_mainloop = pa_threaded_mainloop_new();
    if (!self->m_mainloop)
        return Error { errorDomain, -1, QStringLiteral("Cannot create the sound server loop") };
    pa_threaded_mainloop_set_name(self->m_mainloop, "pulse-loop");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, applicationName.toUtf8().constData());
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "phone");
    self->m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->m_mainloop), nullptr, properties);
    pa_proplist_free(properties);
    if (!self->m_context)
        return Error { errorDomain, -1, QStringLiteral("Cannot create a sound server context") };

    pa_context_set_state_callback(
        self->m_context, [](pa_context*, void* userdata) { static_cast<PulseContext*>(userdata)->signal(); },
        self.get());
    pa_context_set_subscribe_callback(
        self->m_context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
            EventFacility facility = EventFacility::other;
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

    if (pa_context_connect(self->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return Error { errorDomain, pa_context_errno(self->m_context),
            QString::fromUtf8(pa_strerror(pa_context_errno(self->m_context))) };
    if (pa_threaded_mainloop_start(self->m_mainloop) < 0)
        return Error { errorDomain, -1, QStringLiteral("Cannot start the sound server loop") };

    Lock lock(*self);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(self->m_context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return Error { errorDomain, pa_context_errno(self->m_context),
                QString::fromUtf8(pa_strerror(pa_context_errno(self->m_context))) };
        pa_threaded_mainloop_wait(self->m_mainloop);
    }
    return self;
}

std::shared_ptr<PulseContext> PulseContext::shared()
{
    static std::mutex mutex;
    static std::shared_ptr<PulseContext> instance;
    std::lock_guard lock(mutex);
    if (instance && instance->isConnected())
        return instance;
    const QString name = QCoreApplication::applicationName().isEmpty() ? QStringLiteral("Kalvo Companion")
                                                                       : QCoreApplication::applicationName();
    auto connected = connect(name);
    instance = connected ? connected.value() : nullptr;
    return instance;
}

PulseContext::~PulseContext()
{
    if (m_mainloop)
        pa_threaded_mainloop_stop(m_mainloop);
    if (m_context) {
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
    if (!operation)
        return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING
        && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(m_mainloop);
    pa_operation_unref(operation);
}

void PulseContext::signal() const
{
    pa_threaded_mainloop_signal(m_mainloop, 0);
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
            if (info) {
                PulseServerInfo result;
                result.defaultSinkName = QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
                result.defaultSourceName
                    = QString::fromUtf8(info->default_source_name ? info->default_source_name : "");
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
    return devices(PulseDeviceInfo::Kind::sink);
}

std::vector<PulseDeviceInfo> PulseContext::sources() const
{
    return devices(PulseDeviceInfo::Kind::source);
}

std::vector<PulseDeviceInfo> PulseContext::devices(PulseDeviceInfo::Kind kind) const
{
    DeviceQuery query { this, {} };
    Lock lock(*this);
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return {};
    if (kind == PulseDeviceInfo::Kind::sink) {
        waitFor(pa_context_get_sink_info_list(
            m_context,
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* query = static_cast<DeviceQuery*>(userdata);
                if (eol || !info) {
                    query->owner->signal();
                    return;
                }
                PulseDeviceInfo device;
                device.kind = PulseDeviceInfo::Kind::sink;
                device.index = info->index;
                device.name = QString::fromUtf8(info->name);
                device.description = QString::fromUtf8(info->description ? info->description : info->name);
                device.sampleRateHz = info->sample_spec.rate;
                device.channelCount = info->sample_spec.channels;
                device.properties = toMap(info->proplist);
                query->devices.push_back(std::move(device));
            },
            &query));
    } else {
        waitFor(pa_context_get_source_info_list(
            m_context,
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* query = static_cast<DeviceQuery*>(userdata);
                if (eol || !info) {
                    query->owner->signal();
                    return;
                }
                PulseDeviceInfo device;
                device.kind = PulseDeviceInfo::Kind::source;
                device.index = info->index;
                device.name = QString::fromUtf8(info->name);
                device.description = QString::fromUtf8(info->description ? info->description : info->name);
                device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                device.sampleRateHz = info->sample_spec.rate;
                device.channelCount = info->sample_spec.channels;
                device.properties = toMap(info->proplist);
                query->devices.push_back(std::move(device));
            },
            &query));
    }
    return std::move(query.devices);
}

PulseContext::EventToken PulseContext::addEventHandler(EventHandler handler)
{
    uint64_t id;
    {
        std::lock_guard guard(m_handlersMutex);
        id = m_nextHandlerId++;
        m_handlers.emplace(id, std::make_shared<EventHandler>(std::move(handler)));
    }
    {
        Lock lock(*this);
        if (!m_subscribed && pa_context_get_state(m_context) == PA_CONTEXT_READY) {
            const auto mask = pa_subscription_mask_t(
                PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* operation = pa_context_subscribe(m_context, mask, nullptr, nullptr))
                pa_operation_unref(operation);
            m_subscribed = true;
        }
    }
    // Holders keep the context alive while they hold a token.
    auto remove = [this, id](void*) {
        std::lock_guard guard(m_handlersMutex);
        m_handlers.erase(id);
    };
    return EventToken(static_cast<void*>(this), remove);
}

void PulseContext::dispatchEvent(EventFacility facility, EventType type, uint32_t index)
{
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
