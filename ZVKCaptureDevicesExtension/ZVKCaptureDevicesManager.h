#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDeviceInfo.h"
#include "OrbiskCorvex/core/inputs/ZVKCaptureDeviceBackend.h"
#include "OrbiskCorvex/core/processors/ZVKSegmentationImageProcessor.h"
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManagerCapturerListener.h"
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManagerDelegate.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class _ZVKCaptureDevicesManagerCapturer;

// Lets many views show one camera without opening it twice: one capturer per camera, each running
// one capture input and serving its frames, masked by segmentation or chroma key where a listener
// asks, to every listener. No camera runs before setStarted(true), nor while nobody listens to it.
// A capturer stays from its camera's first listener until the camera goes away.
class ZVK_EXPORT ZVKCaptureDevicesManager {
public:
    using ListenerRef = std::shared_ptr<ZVKCaptureDevicesManagerCapturerListener>;
    using InfoRef = std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>;
    using SegmentationFactory = std::function<std::shared_ptr<ZVKSegmentationImageProcessor>()>;

    // The process's manager, made on first use (it hears the capture-device backend's notices).
    static std::shared_ptr<ZVKCaptureDevicesManager> sharedManager();
    ~ZVKCaptureDevicesManager();
    ZVKCaptureDevicesManager(const ZVKCaptureDevicesManager&) = delete;
    ZVKCaptureDevicesManager& operator=(const ZVKCaptureDevicesManager&) = delete;

    // Nothing for a null device. The camera's capturer is made with the size of the listener's
    // settings (zero without settings) and keeps it.
    void addListener(const ListenerRef& listener, const InfoRef& device, bool greenscreenEnabled);
    // The last listener's removal stops the camera; the capturer stays.
    void removeListener(const ListenerRef& listener, const InfoRef& device);
    bool started() const;
    void setStarted(bool started);
    std::shared_ptr<ZVKCaptureDevicesManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ZVKCaptureDevicesManagerDelegate> delegate);
    // Where person-segmentation processors come from: by default the segmentation library's
    // processor on the installed model (none when the model is missing: segmentation listeners then
    // get no frames); a null factory restores the default. Capturers made later use it.
    void setSegmentationProcessorFactory(SegmentationFactory factory);
    // Cameras that have a capturer.
    std::size_t capturersCount() const;

private:
    ZVKCaptureDevicesManager();
    void onCaptureDeviceWasDisconnected(const ZVKCaptureDeviceBackend::DeviceRef& device);

    // The manager's lock, then a capturer's, then its frames lock.
    mutable std::recursive_mutex m_lock;
    std::map<std::string, std::shared_ptr<_ZVKCaptureDevicesManagerCapturer>> m_capturers;
    bool m_started = false;
    std::weak_ptr<ZVKCaptureDevicesManagerDelegate> m_delegate;
    SegmentationFactory m_segmentationFactory;
    ZVKCaptureDeviceBackend::ObserverToken m_deviceObservation;
};
