/*
 * Presents PulseAudio sinks and non-monitor sources as audio devices with numeric ids, and holds
 * the process-wide hardware object. Queries go through devices(), which asks the context for its
 * lists again, so an id whose device has gone yields nothing. Callers must keep two answers apart:
 * an empty optional means the device or server could not be read, while 0 is a real answer meaning
 * no default device or an unclassified transport.
 */
#include "PulseAudioHardware.h"

#include <mutex>

namespace kalvo {

namespace {

// The mutex covers both the creation on first use and later replacement, so concurrent callers get
// one object.
struct CurrentHardware {
    std::mutex mutex;
    std::shared_ptr<AudioHardware> hardware;
};

CurrentHardware& currentHardware()
{
    static CurrentHardware instance;
    return instance;
}

// Sinks and sources are numbered separately by the server, so both can have index 0. The sink
// becomes 1 and the source 1 + sourceIDOffset, which stays unique while sink indexes are below the
// offset.
uint32_t deviceID(const platform::PulseDeviceInfo& device)
{
    // 0 stands for "no device", so ids start at 1.
    return device.kind == platform::PulseDeviceInfo::Kind::sink ? device.index + 1
                                                                : device.index + 1 + PulseAudioHardware::sourceIDOffset;
}

} // namespace

std::shared_ptr<AudioHardware> AudioHardware::current()
{
    auto& current = currentHardware();
    std::lock_guard lock(current.mutex);
    if (!current.hardware)
        current.hardware = std::make_shared<PulseAudioHardware>();
    return current.hardware;
}

// Callers that already hold the previous object keep it alive through their shared_ptr. Passing
// null makes the next current() create the sound server's hardware again.
void AudioHardware::setCurrent(std::shared_ptr<AudioHardware> hardware)
{
    auto& current = currentHardware();
    std::lock_guard lock(current.mutex);
    current.hardware = std::move(hardware);
}

PulseAudioHardware::PulseAudioHardware(std::shared_ptr<platform::PulseContext> context)
    : m_context(std::move(context))
{
}

// The first match wins, so the order matters. A PCI card whose form factor is "internal" gives
// 'bltn' because that test comes before the one for 'pci ', while a USB device gives 'usb '
// whatever its form factor.
uint32_t PulseAudioHardware::transportCode(const std::map<std::string, std::string>& properties)
{
    auto property = [&](const char* key) {
        auto found = properties.find(key);
        // A missing key reads as empty text, and lower-casing lets "PCI" match "pci".
        return found == properties.end() ? QString() : QString::fromStdString(found->second).toLower();
    };
    const QString bus = property("device.bus");
    if (bus == "usb")
        return fourCharCode("usb ");
    if (bus == "bluetooth")
        return fourCharCode("blue");
    if (bus == "firewire" || bus == "ieee1394")
        return fourCharCode("1394");
    if (bus == "thunderbolt")
        return fourCharCode("thun");
    const QString formFactor = property("device.form_factor");
    if (formFactor == "internal")
        return fourCharCode("bltn");
    if (formFactor == "hdmi" || property("device.profile.name").contains("hdmi"))
        return fourCharCode("hdmi");
    if (bus == "pci")
        return fourCharCode("pci ");
    // Null sinks, pipes, remaps and other devices without hardware behind them.
    const QString deviceClass = property("device.class");
    if (deviceClass == "abstract" || deviceClass == "filter" || property("device.api").isEmpty())
        return fourCharCode("virt");
    return 0;
}

std::vector<platform::PulseDeviceInfo> PulseAudioHardware::devices() const
{
    if (!m_context)
        return {};
    auto list = m_context->sinks();
    for (auto& source : m_context->sources())
        if (!source.isMonitor)
            list.push_back(std::move(source));
    return list;
}

std::optional<platform::PulseDeviceInfo> PulseAudioHardware::find(uint32_t id) const
{
    for (auto& device : devices())
        if (deviceID(device) == id)
            return device;
    return std::nullopt;
}

std::optional<std::vector<uint32_t>> PulseAudioHardware::deviceIDs() const
{
    // Checked here because devices() returns an empty list without a context, which would look
    // like a machine with no devices.
    if (!m_context || !m_context->isConnected())
        return std::nullopt;
    std::vector<uint32_t> ids;
    for (const auto& device : devices())
        ids.push_back(deviceID(device));
    return ids;
}

std::optional<QString> PulseAudioHardware::name(uint32_t id) const
{
    auto device = find(id);
    return device ? std::optional(QString::fromStdString(device->description)) : std::nullopt;
}

std::optional<QString> PulseAudioHardware::uid(uint32_t id) const
{
    auto device = find(id);
    // The server's own name for the device, the same kind of string that defaultDevice() compares,
    // whereas name() gives the readable description.
    return device ? std::optional(QString::fromStdString(device->name)) : std::nullopt;
}

std::optional<uint32_t> PulseAudioHardware::transportType(uint32_t id) const
{
    auto device = find(id);
    return device ? std::optional(transportCode(device->properties)) : std::nullopt;
}

std::optional<bool> PulseAudioHardware::hasStreams(uint32_t id, Scope scope) const
{
    auto device = find(id);
    if (!device)
        return std::nullopt;
    const bool isSink = device->kind == platform::PulseDeviceInfo::Kind::sink;
    // A device here has one direction: a sink has output streams and a source has input streams.
    return scope == Scope::output ? isSink : !isSink;
}

std::optional<uint32_t> PulseAudioHardware::defaultDevice(Selector selector) const
{
    if (!m_context)
        return std::nullopt;
    const auto server = m_context->serverInfo();
    if (!server)
        return std::nullopt;
    const std::string& name = selector == Selector::defaultInput ? server->defaultSourceName : server->defaultSinkName;
    for (const auto& device : devices())
        if (device.name == name)
            return deviceID(device);
    // No such device (or the default source is a monitor: no microphone).
    return 0u;
}

} // namespace kalvo
