/*
 * Keeps one camera and one microphone selected and remembers both by identifier. The constructor
 * and each plug or unplug notice run the update methods, which look for a device in a fixed order
 * of preference. A changed choice goes through the setter, which publishes it, and then didSet
 * writes it to the defaults, where the next update looks first. Device lists are fetched from the
 * source on each request and not cached. Permission is handled apart from selection: requestAccess
 * neither reads nor changes the selected devices.
 */
#include "CaptureDevicesManager.h"

#include "SystemCaptureDeviceSource.h"

#include <algorithm>
#include <cstdio>

namespace kalvo {

namespace {

const QString videoKey = QStringLiteral("videoDeviceID");
const QString audioKey = QStringLiteral("audioDeviceID");

void printLine(const QString& line)
{
    std::fputs((line + '\n').toUtf8().constData(), stdout);
    // Flushed at once because stdout is usually block buffered when it is a pipe or a file, and
    // the line would otherwise appear late.
    std::fflush(stdout);
}

} // namespace

CaptureDevicesManager& CaptureDevicesManager::shared()
{
    // Allocated and never deleted, so the instance outlives static destruction and the handler's
    // captured pointer to it stays valid until the process ends.
    static CaptureDevicesManager* instance
        = new CaptureDevicesManager(std::make_shared<SystemCaptureDeviceSource>(), platform::UserDefaults::standard());
    return *instance;
}

CaptureDevicesManager::CaptureDevicesManager(
    std::shared_ptr<CaptureDeviceSource> source, platform::UserDefaults& defaults)
    : m_source(std::move(source))
    , m_defaults(defaults)
{
    updateSelectedAudioDevice();
    updateSelectedVideoDevice();
    saveSelectedDevices();
    // Installed after the first selection, so a notice finds the initial choice already made. The
    // handler holds a bare this: the source must not call it once the manager is gone.
    m_source->setDeviceHandler([this](const CaptureDevice& device, bool connected) {
        if (connected)
            deviceConnected(device);
        else
            deviceDisconnected(device);
    });
}

void CaptureDevicesManager::setSelectedVideoDevice(std::optional<CaptureDevice> device)
{
    selectedVideoDevice.set(std::move(device));
    didSet(MediaType::video);
}

void CaptureDevicesManager::setSelectedAudioDevice(std::optional<CaptureDevice> device)
{
    selectedAudioDevice.set(std::move(device));
    didSet(MediaType::audio);
}

std::vector<CaptureDevice> CaptureDevicesManager::discoverDevices(
    CaptureDevice::DeviceType deviceType, MediaType mediaType) const
{
    return m_source->discover(deviceType, mediaType);
}

std::vector<CaptureDevice> CaptureDevicesManager::availableDevices(
    CaptureDevice::DeviceType deviceType, MediaType mediaType) const
{
    // Starts from the full discovery list and drops what cannot be used now. The stable sort then
    // moves built-in devices to the front and leaves the source's order otherwise intact: a USB
    // camera, the built-in one and a second USB camera come out as built-in, first USB, second
    // USB.
    auto devices = discoverDevices(deviceType, mediaType);
    std::erase_if(devices, [](const CaptureDevice& device) { return !device.isConnected; });
    std::erase_if(devices, [](const CaptureDevice& device) { return device.isSuspended; });
    if (mediaType == MediaType::video) {
        std::stable_sort(devices.begin(), devices.end(), [](const CaptureDevice& a, const CaptureDevice& b) {
            return a.deviceType == CaptureDevice::DeviceType::builtInWideAngleCamera
                && b.deviceType != CaptureDevice::DeviceType::builtInWideAngleCamera;
        });
    } else {
        std::stable_sort(devices.begin(), devices.end(), [](const CaptureDevice& a, const CaptureDevice& b) {
            return a.isBuiltInMicrophone() && !b.isBuiltInMicrophone();
        });
    }
    return devices;
}

std::vector<CaptureDevice> CaptureDevicesManager::availableVideoDevices() const
{
    return availableDevices(CaptureDevice::DeviceType::builtInWideAngleCamera, MediaType::video);
}

std::vector<CaptureDevice> CaptureDevicesManager::availableAudioDevices() const
{
    return availableDevices(CaptureDevice::DeviceType::microphone, MediaType::audio);
}

// Looks up the saved identifier in the unfiltered discovery list, so a suspended device still
// counts as the remembered one, while a disconnected one gives nothing and lets the caller fall
// back.
std::optional<CaptureDevice> CaptureDevicesManager::storedDevice(MediaType mediaType) const
{
    const bool video = mediaType == MediaType::video;
    const auto stored = m_defaults.string(video ? videoKey : audioKey);
    if (!stored)
        return std::nullopt;
    const auto devices = discoverDevices(
        video ? CaptureDevice::DeviceType::builtInWideAngleCamera : CaptureDevice::DeviceType::microphone, mediaType);
    for (const auto& device : devices) {
        if (device.uniqueID == *stored)
            return device.isConnected ? std::optional(device) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<CaptureDevice> CaptureDevicesManager::builtInMicrophone() const
{
    for (const auto& device : availableAudioDevices())
        if (device.isBuiltInMicrophone())
            return device;
    return std::nullopt;
}

std::optional<CaptureDevice> CaptureDevicesManager::builtInCamera() const
{
    for (const auto& device : availableVideoDevices())
        if (device.deviceType == CaptureDevice::DeviceType::builtInWideAngleCamera)
            return device;
    return std::nullopt;
}

void CaptureDevicesManager::updateSelectedAudioDevice()
{
    // Preference order: the saved device, the source's default, the built-in microphone, then the
    // first one available. Since the saved device comes first, plugging in B while saved device A
    // is connected yields A again and changes nothing.
    std::optional<CaptureDevice> choice = storedDevice(MediaType::audio);
    if (!choice)
        choice = m_source->defaultDevice(MediaType::audio);
    if (!choice)
        choice = builtInMicrophone();
    if (!choice) {
        // Reached only when there is no usable built-in microphone, so the front of the list is
        // the first external one in the source's order.
        const auto available = availableAudioDevices();
        if (!available.empty())
            choice = available.front();
    }
    const auto current = selectedAudioDevice.value();
    // Devices compare by uniqueID alone, so an update that lands on the same device publishes
    // nothing, even if its name or other fields differ. When nothing is found but a device was
    // selected, the empty choice does go through and clears the selection.
    if ((!choice && !current) || (choice && current && *choice == *current))
        return;
    setSelectedAudioDevice(choice);
}

void CaptureDevicesManager::updateSelectedVideoDevice()
{
    // Same order as for the microphone, with the camera's own key, default and built-in device.
    // The two selections are independent, so a device carrying both media types can be chosen for
    // one and not for the other.
    std::optional<CaptureDevice> choice = storedDevice(MediaType::video);
    if (!choice)
        choice = m_source->defaultDevice(MediaType::video);
    if (!choice)
        choice = builtInCamera();
    if (!choice) {
        const auto available = availableVideoDevices();
        if (!available.empty())
            choice = available.front();
    }
    const auto current = selectedVideoDevice.value();
    if ((!choice && !current) || (choice && current && *choice == *current))
        return;
    setSelectedVideoDevice(choice);
}

void CaptureDevicesManager::didSet(MediaType mediaType)
{
    const auto device = mediaType == MediaType::video ? selectedVideoDevice.value() : selectedAudioDevice.value();
    // Clearing a selection saves nothing: the old identifier stays in the defaults, and a later
    // update selects that device again if it is connected.
    if (!device)
        return;
    saveSelectedDevices();
    logger.logDebug((mediaType == MediaType::video ? QStringLiteral("Using video device: ")
                                                   : QStringLiteral("Using audio device: "))
        + device->localizedName);
}

void CaptureDevicesManager::saveSelectedDevices()
{
    // An empty selection leaves its key alone. The constructor relies on this: choosing the
    // microphone saves while the camera is still unset, and the remembered camera must survive to
    // be read next.
    if (const auto video = selectedVideoDevice.value())
        m_defaults.set(videoKey, video->uniqueID);
    if (const auto audio = selectedAudioDevice.value())
        m_defaults.set(audioKey, audio->uniqueID);
}

void CaptureDevicesManager::deviceConnected(const CaptureDevice& device)
{
    // The new device is not selected for its own sake; the usual order is run again, and only for
    // the media types the device carries.
    logger.logDebug(QStringLiteral("🔌 Device connected: ") + device.localizedName);
    if (device.hasAudio)
        updateSelectedAudioDevice();
    if (device.hasVideo)
        updateSelectedVideoDevice();
}

void CaptureDevicesManager::deviceDisconnected(const CaptureDevice& device)
{
    // When the lost device was the selected one, its lookup now fails and the order moves on to a
    // replacement, whose identifier is saved in its place. Plugging the old device back in
    // therefore does not switch back while the replacement is connected. If no replacement exists,
    // the old identifier stays saved.
    logger.logDebug(QStringLiteral("❌ Device disconnected: ") + device.localizedName);
    if (device.hasAudio)
        updateSelectedAudioDevice();
    if (device.hasVideo)
        updateSelectedVideoDevice();
}

QCoro::Task<bool> CaptureDevicesManager::requestAccess(MediaType type)
{
    const QString raw = rawValue(type);
    switch (m_source->authorizationStatus(type)) {
    case CaptureDeviceSource::AuthorizationStatus::notDetermined:
        printLine(QStringLiteral("Access not determined for ") + raw);
        // Only an undecided status asks the user. The source returns the answer directly, so the
        // coroutine has nothing to await and does not suspend here.
        co_return m_source->requestAccess(type);
    case CaptureDeviceSource::AuthorizationStatus::restricted:
        printLine(QStringLiteral("Access restricted for ") + raw);
        co_return false;
    case CaptureDeviceSource::AuthorizationStatus::denied:
        printLine(QStringLiteral("Access denied for ") + raw);
        co_return false;
    case CaptureDeviceSource::AuthorizationStatus::authorized:
        printLine(QStringLiteral("Access granted for ") + raw);
        co_return true;
    }
    // Reached only by a status outside the four enumerators, which counts as refusal.
    co_return false;
}

} // namespace kalvo
