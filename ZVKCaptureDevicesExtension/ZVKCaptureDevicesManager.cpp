/*
 * Keeps one capturer per camera identifier and passes listener, start and disconnect calls on to
 * it. Calls that can change whether a camera should run take two steps: they change the capturer's
 * state under the manager's lock, then call its updateRegistration once the lock is released,
 * which brings the camera in line with that state. The started flag is kept here and copied to the
 * capturers, so one made after setStarted(true) gets the right value. A capturer leaves the map
 * only when its device disconnects.
 */
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManager.h"

#include "OrbiskGreenscreen/ZVKOrbiskGreenscreenImageProcessor.h"
#include "ZVKCaptureDevicesExtension/_ZVKCaptureDevicesManagerCapturer.h"

#include <vector>

std::shared_ptr<ZVKCaptureDevicesManager> ZVKCaptureDevicesManager::sharedManager()
{
    static const std::shared_ptr<ZVKCaptureDevicesManager> shared = [] {
        std::shared_ptr<ZVKCaptureDevicesManager> manager(new ZVKCaptureDevicesManager());
        // The callback holds the manager weakly, so observing does not extend the manager's life,
        // and a notice that comes too late does nothing.
        std::weak_ptr<ZVKCaptureDevicesManager> weak = manager;
        manager->m_deviceObservation = ZVKCaptureDeviceBackend::shared()->addDeviceObserver(
            [weak](const ZVKCaptureDeviceBackend::DeviceRef& device, bool connected) {
                // Connections need no work: a capturer is made when a camera gets its first
                // listener, not when the device appears.
                if (auto self = weak.lock(); self && !connected)
                    self->onCaptureDeviceWasDisconnected(device);
            });
        return manager;
    }();
    return shared;
}

namespace {

std::shared_ptr<ZVKSegmentationImageProcessor> installedSegmentation()
{
    return ZVKOrbiskGreenscreenImageProcessor::create();
}

} // namespace

// The device observer is not added here: its callback needs a weak pointer to the manager, which
// can be had only once a shared_ptr owns it.
ZVKCaptureDevicesManager::ZVKCaptureDevicesManager()
    : m_segmentationFactory(installedSegmentation)
{
}

ZVKCaptureDevicesManager::~ZVKCaptureDevicesManager()
{
    m_deviceObservation.reset();
}

void ZVKCaptureDevicesManager::addListener(const ListenerRef& listener, const InfoRef& device, bool greenscreenEnabled)
{
    if (!device)
        return;
    std::shared_ptr<_ZVKCaptureDevicesManagerCapturer> capturer;
    {
        std::lock_guard lock(m_lock);
        // operator[] inserts an empty slot for a new camera. It is filled before the lock is
        // released, so two threads adding listeners to one camera cannot make two capturers.
        auto& slot = m_capturers[device->identifier()];
        if (!slot) {
            const auto settings = listener ? listener->segmentationSettings() : nullptr;
            slot = _ZVKCaptureDevicesManagerCapturer::initWithDevice(
                device, settings ? settings->prefferedVideoSize() : platform::Size {}, m_segmentationFactory);
        }
        capturer = slot;
        // This may hand the listener the last frame at once, on this thread and with the manager's
        // lock held. The lock is recursive, so a listener that calls the manager back does not
        // block on it.
        capturer->addListener(listener, greenscreenEnabled);
        capturer->setStarted(m_started);
    }
    capturer->updateRegistration();
}

void ZVKCaptureDevicesManager::removeListener(const ListenerRef& listener, const InfoRef& device)
{
    if (!device)
        return;
    std::shared_ptr<_ZVKCaptureDevicesManagerCapturer> capturer;
    {
        std::lock_guard lock(m_lock);
        auto found = m_capturers.find(device->identifier());
        if (found == m_capturers.end())
            return;
        // The copied pointer keeps the capturer alive after the unlock, even if a disconnect
        // erases it from the map meanwhile.
        capturer = found->second;
        capturer->removeListener(listener);
    }
    // No camera stays open without a viewer.
    capturer->updateRegistration();
}

bool ZVKCaptureDevicesManager::started() const
{
    std::lock_guard lock(m_lock);
    return m_started;
}

void ZVKCaptureDevicesManager::setStarted(bool started)
{
    // The capturers are copied out because the map may change once the lock is released.
    std::vector<std::shared_ptr<_ZVKCaptureDevicesManagerCapturer>> capturers;
    {
        std::lock_guard lock(m_lock);
        m_started = started;
        for (const auto& [id, capturer] : m_capturers) {
            capturer->setStarted(started);
            capturers.push_back(capturer);
        }
    }
    // Cameras start and stop outside the locks a frame being served takes.
    for (const auto& capturer : capturers)
        capturer->updateRegistration();
}

std::shared_ptr<ZVKCaptureDevicesManagerDelegate> ZVKCaptureDevicesManager::delegate() const
{
    std::lock_guard lock(m_lock);
    return m_delegate.lock();
}

void ZVKCaptureDevicesManager::setDelegate(std::weak_ptr<ZVKCaptureDevicesManagerDelegate> delegate)
{
    std::lock_guard lock(m_lock);
    m_delegate = std::move(delegate);
}

void ZVKCaptureDevicesManager::setSegmentationProcessorFactory(SegmentationFactory factory)
{
    std::lock_guard lock(m_lock);
    m_segmentationFactory = factory ? std::move(factory) : SegmentationFactory(installedSegmentation);
}

std::size_t ZVKCaptureDevicesManager::capturersCount() const
{
    std::lock_guard lock(m_lock);
    return m_capturers.size();
}

void ZVKCaptureDevicesManager::onCaptureDeviceWasDisconnected(const ZVKCaptureDeviceBackend::DeviceRef& device)
{
    std::shared_ptr<_ZVKCaptureDevicesManagerCapturer> capturer;
    {
        std::lock_guard lock(m_lock);
        // The map is keyed by the device info's identifier(), so this lookup relies on uniqueID()
        // being the same string.
        if (auto found = m_capturers.find(device->uniqueID()); found != m_capturers.end()) {
            capturer = std::move(found->second);
            m_capturers.erase(found);
            // With the flag off and the sets empty, updateRegistration below wants no input and
            // leaves the camera. Clearing the sets also frees the listeners, which are held
            // strongly.
            capturer->setStarted(false);
            capturer->removeAllListeners();
        }
    }
    InfoRef removed;
    if (capturer) {
        removed = capturer->deviceInfo();
        capturer->updateRegistration();
    }
    // delegate() locks by itself and returns a strong pointer, so the delegate lives through the
    // call and is called without the manager's lock.
    if (auto delegate = this->delegate())
        delegate->captureDevicesManagerDidRemoveDeviceInfo(this, removed);
}
