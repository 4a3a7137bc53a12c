#include "SystemCaptureDeviceSource.h"

#include "PulseAudioHardware.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <gst/gst.h>
#include <unistd.h>

namespace kalvo {

namespace {

QString structureString(const GstStructure* structure, const char* key)
{
    if (!structure)
        return {};
    const gchar* value = gst_structure_get_string(structure, key);
    return value ? QString::fromUtf8(value) : QString();
}

// The stable name of a video node: its /dev/v4l/by-id link.
QString stableCameraID(const QString& path)
{
    if (path.isEmpty())
        return {};
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QDir byID(QStringLiteral("/dev/v4l/by-id"));
    for (const QFileInfo& link : byID.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (link.isSymLink() && QFileInfo(link.symLinkTarget()).canonicalFilePath() == canonical)
            return link.absoluteFilePath();
    return path;
}

CaptureDevice microphoneRecord(const platform::PulseDeviceInfo& source)
{
    CaptureDevice device;
    device.uniqueID = source.name;
    device.localizedName = source.description;
    device.devicePath = source.name;
    device.hasAudio = true;
    device.isBuiltIn = PulseAudioHardware::transportCode(source.properties) == fourCharCode("bltn");
    device.deviceType = device.isBuiltIn ? CaptureDevice::DeviceType::microphone : CaptureDevice::DeviceType::external;
    return device;
}

} // namespace

SystemCaptureDeviceSource::SystemCaptureDeviceSource(std::shared_ptr<platform::PulseContext> pulse)
    : m_pulse(std::move(pulse))
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    m_monitor = gst_device_monitor_new();
    GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
    gst_device_monitor_add_filter(m_monitor, "Video/Source", caps);
    gst_caps_unref(caps);
    if (m_pulse)
        m_knownMicrophones = microphones();
}

SystemCaptureDeviceSource::~SystemCaptureDeviceSource()
{
    m_pulseEvents.reset();
    if (m_monitor) {
        GstBus* bus = gst_device_monitor_get_bus(m_monitor);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_device_monitor_stop(m_monitor);
        gst_object_unref(m_monitor);
    }
}

CaptureDevice SystemCaptureDeviceSource::cameraRecord(GstDevice* gstDevice)
{
    CaptureDevice device;
    gchar* name = gst_device_get_display_name(gstDevice);
    device.localizedName = QString::fromUtf8(name ? name : "");
    g_free(name);
    GstStructure* properties = gst_device_get_properties(gstDevice);
    QString path = structureString(properties, "device.path");
    if (path.isEmpty())
        path = structureString(properties, "api.v4l2.path");
    const QString bus = structureString(properties, "device.bus");
    if (properties)
        gst_structure_free(properties);
    device.devicePath = path;
    device.uniqueID = path.isEmpty() ? device.localizedName : stableCameraID(path);
    device.hasVideo = true;
    const bool integrated = device.localizedName.contains(QLatin1String("Integrated"), Qt::CaseInsensitive)
        || device.localizedName.contains(QLatin1String("Built-in"), Qt::CaseInsensitive)
        || (!bus.isEmpty() && bus != QLatin1String("usb"));
    device.deviceType
        = integrated ? CaptureDevice::DeviceType::builtInWideAngleCamera : CaptureDevice::DeviceType::external;
    device.isBuiltIn = integrated;
    return device;
}

std::vector<CaptureDevice> SystemCaptureDeviceSource::cameras() const
{
    std::vector<CaptureDevice> devices;
    GList* list = gst_device_monitor_get_devices(m_monitor);
    for (GList* item = list; item; item = item->next)
        devices.push_back(cameraRecord(GST_DEVICE(item->data)));
    g_list_free_full(list, gst_object_unref);
    return devices;
}

std::vector<CaptureDevice> SystemCaptureDeviceSource::microphones() const
{
    std::vector<CaptureDevice> devices;
    if (!m_pulse)
        return devices;
    for (const auto& source : m_pulse->sources())
        if (!source.isMonitor)
            devices.push_back(microphoneRecord(source));
    return devices;
}

std::vector<CaptureDevice> SystemCaptureDeviceSource::discover(CaptureDevice::DeviceType, CaptureMediaType mediaType)
{
    return mediaType == CaptureMediaType::video ? cameras() : microphones();
}

std::optional<CaptureDevice> SystemCaptureDeviceSource::defaultDevice(CaptureMediaType mediaType)
{
    // Cameras have no system default here; the chain goes on to the built-in one.
    if (mediaType == CaptureMediaType::video || !m_pulse)
        return std::nullopt;
    const auto server = m_pulse->serverInfo();
    if (!server)
        return std::nullopt;
    for (const auto& source : m_pulse->sources())
        if (source.name == server->defaultSourceName && !source.isMonitor)
            return microphoneRecord(source);
    return std::nullopt;
}

CaptureDeviceSource::AuthorizationStatus SystemCaptureDeviceSource::authorizationStatus(CaptureMediaType mediaType)
{
    // Nothing asks the user on Linux: access is what opening the device allows.
    if (mediaType == CaptureMediaType::video) {
        for (const auto& camera : cameras())
            if (!camera.devicePath.isEmpty() && ::access(camera.devicePath.toLocal8Bit().constData(), R_OK | W_OK) != 0
                && errno == EACCES)
                return AuthorizationStatus::denied;
    }
    return AuthorizationStatus::authorized;
}

bool SystemCaptureDeviceSource::requestAccess(CaptureMediaType mediaType)
{
    return authorizationStatus(mediaType) == AuthorizationStatus::authorized;
}

void SystemCaptureDeviceSource::setDeviceHandler(std::function<void(const CaptureDevice&, bool connected)> handler)
{
    m_handler = std::move(handler);
    GstBus* bus = gst_device_monitor_get_bus(m_monitor);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer userdata) -> GstBusSyncReply {
            auto* self = static_cast<SystemCaptureDeviceSource*>(userdata);
            const bool added = GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED;
            const bool removed = GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_REMOVED;
            if (added || removed) {
                GstDevice* gstDevice = nullptr;
                if (added)
                    gst_message_parse_device_added(message, &gstDevice);
                else
                    gst_message_parse_device_removed(message, &gstDevice);
                CaptureDevice device = cameraRecord(gstDevice);
                device.isConnected = added;
                gst_object_unref(gstDevice);
                QMetaObject::invokeMethod(
                    &self->m_mainContext,
                    [self, device, added] {
                        if (self->m_handler)
                            self->m_handler(device, added);
                    },
                    Qt::QueuedConnection);
            }
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
    gst_device_monitor_start(m_monitor);
    if (m_pulse) {
        m_pulseEvents = m_pulse->addEventHandler([this](auto facility, auto, uint32_t) {
            if (facility != platform::PulseContext::EventFacility::source)
                return;
            QMetaObject::invokeMethod(
                &m_mainContext, [this] { microphonesChanged(); }, Qt::QueuedConnection);
        });
    }
}

void SystemCaptureDeviceSource::microphonesChanged()
{
    const auto now = microphones();
    const auto before = std::exchange(m_knownMicrophones, now);
    for (const auto& device : before)
        if (std::find(now.begin(), now.end(), device) == now.end() && m_handler) {
            CaptureDevice gone = device;
            gone.isConnected = false;
            m_handler(gone, false);
        }
    for (const auto& device : now)
        if (std::find(before.begin(), before.end(), device) == before.end() && m_handler)
            m_handler(device, true);
}

} // namespace kalvo
