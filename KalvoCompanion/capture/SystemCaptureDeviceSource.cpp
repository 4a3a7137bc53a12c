/*
 * Turns GStreamer cameras and sound-server sources into CaptureDevice records, lists them, and
 * reports devices that come and go. Camera notices already name the device and whether it was
 * added. Sound-server events just trigger a new listing, which microphonesChanged() compares with
 * the one kept in m_knownMicrophones. Both kinds of notice are queued to m_mainContext, so the
 * handler runs on the thread that object lives in. Without a sound server, cameras still work and
 * the microphone list is empty.
 */
#include "SystemCaptureDeviceSource.h"

#include "KalvoCompanion/audio/PulseAudioHardware.h"

#include <QMetaObject>

#include <unistd.h>

namespace kalvo {

namespace {

// The source name serves as identifier and as device path, while the description is what the user
// reads.
CaptureDevice microphoneRecord(const platform::PulseDeviceInfo& source)
{
    CaptureDevice device;
    device.uniqueID = QString::fromStdString(source.name);
    device.localizedName = QString::fromStdString(source.description);
    device.devicePath = device.uniqueID;
    device.hasAudio = true;
    device.isBuiltIn = PulseAudioHardware::transportCode(source.properties) == fourCharCode("bltn");
    device.deviceType = device.isBuiltIn ? CaptureDevice::DeviceType::microphone : CaptureDevice::DeviceType::external;
    return device;
}

} // namespace

SystemCaptureDeviceSource::SystemCaptureDeviceSource(std::shared_ptr<platform::PulseContext> pulse)
    : m_pulse(std::move(pulse))
{
    // The first listing is the baseline, so a later source event reports differences and not the
    // microphones that were there from the start.
    if (m_pulse)
        m_knownMicrophones = microphones();
}

SystemCaptureDeviceSource::~SystemCaptureDeviceSource()
{
    m_pulseEvents.reset();
}

CaptureDevice SystemCaptureDeviceSource::cameraRecord(const platform::CameraInfo& camera)
{
    CaptureDevice device;
    device.localizedName = QString::fromStdString(camera.displayName);
    device.devicePath = QString::fromStdString(camera.devicePath);
    // A camera without a device path, such as one offered by PipeWire, is identified by its
    // display name instead.
    device.uniqueID = camera.devicePath.empty()
        ? device.localizedName
        : QString::fromStdString(platform::stableCameraIdentifier(camera.devicePath));
    device.hasVideo = true;
    // Either the name or the bus can decide. A "mipi camera" on the bus "platform" counts as built
    // in, while an empty bus says nothing and leaves the decision to the name.
    const bool integrated = device.localizedName.contains(QLatin1String("Integrated"), Qt::CaseInsensitive)
        || device.localizedName.contains(QLatin1String("Built-in"), Qt::CaseInsensitive)
        || (!camera.bus.empty() && camera.bus != "usb");
    device.deviceType
        = integrated ? CaptureDevice::DeviceType::builtInWideAngleCamera : CaptureDevice::DeviceType::external;
    device.isBuiltIn = integrated;
    return device;
}

std::vector<CaptureDevice> SystemCaptureDeviceSource::cameras() const
{
    std::vector<CaptureDevice> devices;
    for (const auto& camera : m_cameras.cameras())
        devices.push_back(cameraRecord(camera));
    return devices;
}

std::vector<CaptureDevice> SystemCaptureDeviceSource::microphones() const
{
    std::vector<CaptureDevice> devices;
    if (!m_pulse)
        return devices;
    // Monitor sources record what an output plays, so they are not offered as microphones.
    for (const auto& source : m_pulse->sources())
        if (!source.isMonitor)
            devices.push_back(microphoneRecord(source));
    return devices;
}

// The device type is ignored: built-in and external devices come back together, told apart by
// their deviceType.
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
    // When the server's default source is a monitor, or is not in the list, there is no default
    // microphone.
    for (const auto& source : m_pulse->sources())
        if (source.name == server->defaultSourceName && !source.isMonitor)
            return microphoneRecord(source);
    return std::nullopt;
}

CaptureDeviceSource::AuthorizationStatus SystemCaptureDeviceSource::authorizationStatus(CaptureMediaType mediaType)
{
    // Nothing asks the user on Linux: access is what opening the device allows.
    if (mediaType == CaptureMediaType::video) {
        // One camera node refused with EACCES is enough for "denied". Other errors, such as a node
        // that has just vanished, do not count, nor do cameras without a path.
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
    // GStreamer reports on its own thread; the handler runs on main.
    m_cameras.start([this](const platform::CameraInfo& camera, bool added) {
        CaptureDevice device = cameraRecord(camera);
        device.isConnected = added;
        QMetaObject::invokeMethod(
            &m_mainContext,
            [this, device, added] {
                if (m_handler)
                    m_handler(device, added);
            },
            Qt::QueuedConnection);
    });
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
    // The baseline is replaced before the handler is called. Lost devices are reported first, then
    // new ones: going from {a, b} to {b, c} reports a as gone and then c as connected.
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
