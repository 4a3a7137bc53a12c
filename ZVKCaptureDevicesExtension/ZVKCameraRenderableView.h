#pragma once

#include "OrbiskCorvex/core/views/ZVKPixelBufferDisplayView.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManager.h"
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManagerCapturerListener.h"
#include "platform/core/SerialQueue.h"

#include <atomic>
#include <memory>
#include <mutex>

// Shows one camera through the capture devices manager: each frame drawn on screen (optionally
// cut out by the mask the manager computed, and mirrored) and handed, with its mask, to the
// composer. It registers while it is in a superview or a window. The manager holds its
// listeners strongly, so the view registers an adapter that its destructor cuts.
class ZVK_EXPORT ZVKCameraRenderableView : public ZVKRenderableView {
public:
    using InfoRef = ZVKCaptureDevicesManager::InfoRef;

    // The manager and the clock of the frame delay are the process's unless given (tests).
    ZVKCameraRenderableView(QWidget* parent, InfoRef device, std::shared_ptr<ZVKCaptureDevicesManagerSettings> settings,
        bool mirroringEnabled = false, std::shared_ptr<ZVKCaptureDevicesManager> manager = nullptr,
        std::shared_ptr<platform::TickClock> clock = nullptr);
    ~ZVKCameraRenderableView() override;

    InfoRef currentCaptureDevice() const;
    void setCurrentCaptureDevice(InfoRef device);
    bool autogreenscreenEnabled() const { return m_autogreenscreenEnabled.load(); }
    void setAutogreenscreenEnabled(bool enabled);
    bool mirroringEnabled() const { return m_mirroringEnabled.load(); }
    void setMirroringEnabled(bool enabled) { m_mirroringEnabled.store(enabled); }
    bool isActive() const { return m_isActive; }
    void setIsActive(bool active);
    // Seconds; above 0 frames are shown that much later, at most one per delay.
    float updateDelay() const { return m_updateDelay.load(); }
    void setUpdateDelay(float delay) { m_updateDelay.store(delay); }
    const std::shared_ptr<ZVKCaptureDevicesManagerSettings>& settings() const { return m_settings; }
    ZVKPixelBufferDisplayView* previewView() const { return m_previewView; }
    ZVKRenderableViewContextRef lastFrame() const;
    // Frames shown so far, and the clock time of the last one.
    std::uint64_t shownFramesCount() const { return m_shownFrames.load(); }
    void clear();

    // The manager's call, on the camera's thread.
    void videoFrameAvailable(platform::PixelBuffer* frame, platform::PixelBuffer* mask, const InfoRef& device);

    void performRenderWithCompletion(RenderCompletion completion) override;
    QImage snapshot() override { return m_snapshot; }
    void forceSnapshotUpdateWithCompletionHandler(Completion handler) override;
    bool isCustomMaskingLogicForRecord() const override { return true; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Listener;
    void newVideoFrameAvailable(platform::PixelBuffer* frame, platform::PixelBuffer* mask);
    void reregister(const std::function<void()>& change);

    std::shared_ptr<ZVKCaptureDevicesManager> m_manager;
    std::shared_ptr<platform::TickClock> m_clock;
    std::shared_ptr<Listener> m_listener;
    std::shared_ptr<ZVKCaptureDevicesManagerSettings> m_settings;
    platform::ObservationToken m_sizeObservation;
    mutable std::mutex m_deviceLock;
    InfoRef m_currentCaptureDevice;
    mutable std::mutex m_lastFrameLock;
    ZVKRenderableViewContextRef m_lastFrame;
    PixelBufferRef m_maskPixelBuffer;
    QImage m_snapshot;
    std::atomic<bool> m_mirroringEnabled { false };
    std::atomic<bool> m_autogreenscreenEnabled { false };
    ZVKPixelBufferDisplayView* m_previewView = nullptr;
    std::shared_ptr<ZVKPixelBufferMetalLoader> m_maskBufferLoader;
    ZVKMetalTextureCacheRef m_texturesCache;
    // The delivering thread's.
    platform::TickClock::time_point m_dispatchedTime;
    std::unique_ptr<platform::SerialQueue> m_delayQueue;
    bool m_isActive = false;
    std::atomic<float> m_updateDelay { 0 };
    std::atomic<std::uint64_t> m_shownFrames { 0 };
};
