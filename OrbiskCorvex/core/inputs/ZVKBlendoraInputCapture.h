#pragma once

#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <QImage>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {
class X11CaptureConnection;
struct X11Rect;
} // namespace platform

class ZVKBlendoraInputCapture;

// All optional; sent on the capture thread.
class ZVK_EXPORT ZVKBlendoraInputCaptureDelegate {
public:
    virtual ~ZVKBlendoraInputCaptureDelegate() = default;
    virtual void blendoraInputCaptureDidEnterStandbyModeWithReason(ZVKBlendoraInputCapture*, std::int64_t) { }
    virtual void blendoraInputCaptureDidChangeStandbyReason(ZVKBlendoraInputCapture*, std::int64_t) { }
    virtual void blendoraInputCaptureDidExitStandbyMode(ZVKBlendoraInputCapture*) { }
};

// The base of the screen and window inputs: a capture thread of the kind's own takes an image
// of its area at `framesPerSecond`, keeps it as the current frame and pushes it. The thread
// holds its input weakly and has its own X connection; stopping never waits for it under the
// input's pushing lock.
class ZVK_EXPORT ZVKBlendoraInputCapture : public ZVKBlendoraInput {
public:
    ~ZVKBlendoraInputCapture() override;

    bool containsVideo() const override { return true; }
    bool canPushVideo() const override { return true; }
    std::uint32_t videoPixelFormat() const override { return platform::kPixelFormat32BGRA; }
    PixelBufferRef retainedVideoFrame() override;
    platform::MediaTime videoFrameTime() const override;

    std::uint64_t framesPerSecond() const { return m_framesPerSecond.load(); }
    // A rate of 0 is refused: a pass lasts its inverse.
    void setFramesPerSecond(std::uint64_t framesPerSecond);
    platform::Rect cropRect() const;
    void setCropRect(platform::Rect cropRect);
    ZVKInterpolationQuality interpolationQuality() const { return m_interpolationQuality.load(); }
    void setInterpolationQuality(ZVKInterpolationQuality quality) { m_interpolationQuality.store(quality); }
    bool paused() const { return m_paused.load(); }
    void setPaused(bool paused);

    bool isSuspended() const { return m_isSuspended.load(); }
    void suspendWithCompletionHandler(std::function<void()> handler);
    void resume() { m_isSuspended.store(false); }

    bool isStandby() const { return m_isStandby.load(); }
    std::int64_t standbyReason() const { return m_standbyReason.load(); }
    std::shared_ptr<ZVKBlendoraInputCaptureDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<ZVKBlendoraInputCaptureDelegate>& delegate);

    const ZVKPixelBufferAttributes& pixelBufferAttributes() const { return m_pixelBufferAttributes; }
    ZVKPixelBufferPoolManager& pixelBufferPoolManager() { return m_pixelBufferPoolManager; }
    // An image as a new frame of the input's pools (its size), or null.
    PixelBufferRef createPixelBufferWithCGImage(const QImage& image);

    // Passes that made no frame (the server refused or no buffer was free).
    std::uint64_t failedPassesCount() const { return m_failedPasses.load(); }

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    ZVKBlendoraInputCapture();
    void inputShouldStartPushingMedia() override;
    void inputShouldStopPushingMedia() override;
    virtual void startCapturingThread() { }
    virtual void stopCapturingThread() { }

    // Runs `pass` on a new named thread until stopped; each pass answers how long to sleep.
    using Pass = std::function<double(ZVKBlendoraInputCapture& input, platform::X11CaptureConnection& x)>;
    void startThread(const char* threadName, Pass pass);
    void stopThread();
    bool threadRunning() const;

    // Keeps the frame as the current one, then pushes it.
    void deliverFrame(PixelBufferRef frame, platform::MediaTime time);
    void countFailedPass() { ++m_failedPasses; }
    // The part of `area` the crop rectangle selects, in whole pixels.
    platform::X11Rect croppedRect(const platform::Rect& area) const;

    std::function<void()> takeSuspendHandler();
    void enterStandbyModeIfNeededWithReason(std::int64_t reason);
    void exitStandbyModeIfNeeded();

private:
    struct ThreadControl;

    std::atomic<std::uint64_t> m_framesPerSecond { 30 };
    mutable std::mutex m_settingsLock;
    platform::Rect m_cropRect { 0, 0, 1, 1 };
    std::function<void()> m_suspendHandler;
    std::weak_ptr<ZVKBlendoraInputCaptureDelegate> m_delegate;
    std::atomic<ZVKInterpolationQuality> m_interpolationQuality { 0 };
    std::atomic<bool> m_paused { false };
    std::atomic<bool> m_isSuspended { false };
    std::atomic<bool> m_isStandby { false };
    std::atomic<std::int64_t> m_standbyReason { 0 };
    std::atomic<std::uint64_t> m_failedPasses { 0 };
    ZVKPixelBufferAttributes m_pixelBufferAttributes;
    ZVKPixelBufferPoolManager m_pixelBufferPoolManager { 6 };

    mutable std::mutex outputPixelBufferLock;
    PixelBufferRef outputPixelBuffer;
    platform::MediaTime inputTime = platform::MediaTime::zero();

    mutable std::mutex m_threadLock;
    std::shared_ptr<ThreadControl> m_thread;
};
