#pragma once

#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDevice.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/core/processors/ZVKImageProcessor.h"
#include "OrbiskCorvex/core/processors/ZVKSegmentationImageProcessor.h"
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManagerCapturerListener.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One camera of the capture devices manager: one capture input, any number of listeners. Frames
// arrive on the camera's thread and are served under the capturer's lock: regular listeners get
// the frame, greenscreen listeners also a mask made for their settings, shared by listeners whose
// options hash is equal (the segmentation model runs at most once a frame).
class _ZVKCaptureDevicesManagerCapturer : public ZVKBlendoraInputVideoListener,
                                          public std::enable_shared_from_this<_ZVKCaptureDevicesManagerCapturer> {
public:
    using ListenerRef = std::shared_ptr<ZVKCaptureDevicesManagerCapturerListener>;
    using InfoRef = std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>;
    using SegmentationFactory = std::function<std::shared_ptr<ZVKSegmentationImageProcessor>()>;

    static std::shared_ptr<_ZVKCaptureDevicesManagerCapturer> initWithDevice(
        InfoRef device, platform::Size prefferedVideoSize, SegmentationFactory segmentationFactory);
    ~_ZVKCaptureDevicesManagerCapturer() override;

    bool started() const;
    // Stored only: updateRegistration applies it.
    void setStarted(bool started);
    bool isEmpty() const;
    const InfoRef& deviceInfo() const { return m_deviceInfo; }
    platform::Size prefferedVideoSize() const;
    // A new size replaces the capture input by one of that size for the same camera.
    void setPrefferedVideoSize(platform::Size size);
    std::shared_ptr<ZVKBlendoraInputCaptureDevice> captureInput() const;

    void addListener(const ListenerRef& listener, bool greenscreenEnabled);
    void removeListener(const ListenerRef& listener);
    void removeAllListeners();
    // Listens to the camera input while started and listened to, so the camera runs only then.
    // Not under the manager's or this capturer's lock: stopping the camera must not wait on a
    // frame being served.
    void updateRegistration();
    std::string description() const;

    void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput* input, platform::PixelBuffer* buffer) override;

private:
    // Buffers made for one frame, shared by the listeners it is served to.
    struct FrameTables {
        std::map<std::string, PixelBufferRef> degreenedFrames;
        std::map<std::string, PixelBufferRef> finalMasks;
        std::map<std::int64_t, PixelBufferRef> rawMasks;
    };

    _ZVKCaptureDevicesManagerCapturer(InfoRef device, platform::Size size, SegmentationFactory factory);
    void serveGreenscreenListener(const ListenerRef& listener, platform::PixelBuffer* frame, FrameTables& tables);
    std::shared_ptr<ZVKImageProcessor> imageProcessorForSettings(const ZVKCaptureDevicesManagerSettings& settings);
    static void applySetttingsForImageProcessor(
        const ZVKCaptureDevicesManagerSettings& settings, ZVKImageProcessor& processor);
    PixelBufferRef applyOrbiskGreenscreenPostprocessing(const ZVKCaptureDevicesManagerSettings& settings,
        ZVKSegmentationImageProcessor& processor, platform::PixelBuffer* frame, platform::PixelBuffer* mask);
    PixelBufferRef copyPixelBufferFrom(const platform::PixelBuffer* source);

    const InfoRef m_deviceInfo;
    const SegmentationFactory m_segmentationFactory;

    // The capturer's lock: listener sets and serving a frame (listeners may call back in).
    mutable std::recursive_mutex m_lock;
    std::vector<ListenerRef> m_regularListeners;
    std::vector<ListenerRef> m_listenersWithGreenScreen;
    bool m_captureStarted = false;
    platform::Size m_prefferedVideoSize;
    std::shared_ptr<ZVKBlendoraInputCaptureDevice> m_captureInput;
    std::shared_ptr<ZVKSegmentationImageProcessor> m_orbiskGreenscreenImageProcessor;
    bool m_segmentationProcessorTried = false;
    std::shared_ptr<ZVKChromaKeyImageProcessor> m_orbiskChromaKeyImageProcessor;
    std::shared_ptr<ZVKDegreenProcessor> m_degreenProcessor;
    ZVKPixelBufferPoolManager m_pixelBufferPoolManager;

    mutable std::mutex m_framesLock;
    PixelBufferRef m_lastVideoFrame;

    // Registration with the capture input (taken by control threads only, never by the camera's).
    std::mutex m_registrationLock;
    std::shared_ptr<ZVKBlendoraInputCaptureDevice> m_registeredInput;
};
