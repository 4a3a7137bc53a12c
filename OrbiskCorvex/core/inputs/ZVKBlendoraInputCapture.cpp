/*
 * Runs one capture thread for an input and keeps the newest frame it made. startThread gives the
 * thread a weak reference to the input, an X connection of its own and a ThreadControl shared with
 * stopThread and the destructor; deliverFrame stores a pass's frame and pushes it on. Stopping
 * takes the control out under the thread lock, raises its flag and wakes the sleeper, so a new
 * thread can start while the old one finishes its pass. Settings, current frame and thread control
 * have separate locks, none of them held while a frame is pushed or the delegate is called.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCapture.h"

#include "platform/video/X11CaptureConnection.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <pthread.h>

// What a thread and its stopper share. The thread's lambda and m_thread each own it, so the flag
// and the condition outlive whichever lets go first. `lock` guards `cancelled`.
struct ZVKBlendoraInputCapture::ThreadControl {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;
    std::thread thread;
};

ZVKBlendoraInputCapture::ZVKBlendoraInputCapture()
    : m_pixelBufferAttributes(ZVKPixelBuffer::defaultAttributes())
{
}

ZVKBlendoraInputCapture::~ZVKBlendoraInputCapture()
{
    std::shared_ptr<ThreadControl> control;
    {
        std::lock_guard lock(m_threadLock);
        control = std::move(m_thread);
    }
    if (!control)
        return;
    {
        std::lock_guard lock(control->lock);
        control->cancelled = true;
    }
    control->wake.notify_all();
    // The thread may have held the last reference: then it ends on its own.
    if (control->thread.get_id() == std::this_thread::get_id())
        control->thread.detach();
    else if (control->thread.joinable())
        control->thread.join();
}

void ZVKBlendoraInputCapture::startThread(const char* threadName, Pass pass)
{
    // Does nothing while a control is held, so a second start adds no thread. threadName is kept
    // as a bare pointer and read on the new thread, so it must outlive this call, as a string
    // literal does.
    std::lock_guard lock(m_threadLock);
    if (m_thread)
        return;
    auto control = std::make_shared<ThreadControl>();
    control->thread = std::thread([weakInput = weak_from_this(), control, pass = std::move(pass), threadName] {
        // Linux refuses thread names longer than 15 characters plus the terminator, so the name is
        // cut.
        pthread_setname_np(pthread_self(), std::string(threadName).substr(0, 15).c_str());
        auto x = platform::X11CaptureConnection::open();
        for (;;) {
            double pause = 0.5;
            {
                // The strong reference lives for one pass and is gone before the sleep, so a
                // sleeping thread does not keep its input alive.
                auto input = weakInput.lock();
                if (!input)
                    return;
                if (!x)
                    x = platform::X11CaptureConnection::open(); // the display may come back
                if (x)
                    pause = pass(static_cast<ZVKBlendoraInputCapture&>(*input), *x);
            }
            std::unique_lock wait(control->lock);
            // The predicate is checked before sleeping, so a stop raised during the pass ends the
            // thread at once. Without a display the pause stays 0.5 s, which gives about two
            // attempts a second to open it.
            control->wake.wait_for(wait, std::chrono::duration<double>(pause), [&] { return control->cancelled; });
            if (control->cancelled)
                return;
        }
    });
    m_thread = std::move(control);
}

void ZVKBlendoraInputCapture::stopThread()
{
    std::shared_ptr<ThreadControl> control;
    {
        std::lock_guard lock(m_threadLock);
        control = std::move(m_thread);
    }
    if (!control)
        return;
    {
        std::lock_guard lock(control->lock);
        control->cancelled = true;
    }
    control->wake.notify_all();
    // Called under the input's pushing lock, which a listener on the capture thread may want:
    // never wait for the thread here. It sees the flag after its pass and ends.
    control->thread.detach();
}

bool ZVKBlendoraInputCapture::threadRunning() const
{
    std::lock_guard lock(m_threadLock);
    return m_thread != nullptr;
}

void ZVKBlendoraInputCapture::inputShouldStartPushingMedia()
{
    ZVKBlendoraInput::inputShouldStartPushingMedia();
    if (!paused())
        startCapturingThread();
}

void ZVKBlendoraInputCapture::inputShouldStopPushingMedia()
{
    ZVKBlendoraInput::inputShouldStopPushingMedia();
    stopCapturingThread();
}

void ZVKBlendoraInputCapture::setPaused(bool paused)
{
    // exchange lets only the call that changes the value act, so repeating it starts or stops
    // nothing.
    if (m_paused.exchange(paused) == paused)
        return;
    if (paused)
        stopCapturingThread();
    else
        startCapturingThread();
}

PixelBufferRef ZVKBlendoraInputCapture::retainedVideoFrame()
{
    std::lock_guard lock(outputPixelBufferLock);
    return outputPixelBuffer;
}

platform::MediaTime ZVKBlendoraInputCapture::videoFrameTime() const
{
    std::lock_guard lock(outputPixelBufferLock);
    return inputTime;
}

void ZVKBlendoraInputCapture::deliverFrame(PixelBufferRef frame, platform::MediaTime time)
{
    {
        // The braces end the lock before the push: a receiver that asks for retainedVideoFrame
        // would otherwise wait on a lock its own thread holds.
        std::lock_guard lock(outputPixelBufferLock);
        outputPixelBuffer = frame;
        inputTime = time;
    }
    pushPixelBuffer(frame.get());
}

void ZVKBlendoraInputCapture::setFramesPerSecond(std::uint64_t framesPerSecond)
{
    if (framesPerSecond > 0)
        m_framesPerSecond.store(framesPerSecond);
}

platform::Rect ZVKBlendoraInputCapture::cropRect() const
{
    std::lock_guard lock(m_settingsLock);
    return m_cropRect;
}

void ZVKBlendoraInputCapture::setCropRect(platform::Rect cropRect)
{
    std::lock_guard lock(m_settingsLock);
    m_cropRect = cropRect;
}

platform::X11Rect ZVKBlendoraInputCapture::croppedRect(const platform::Rect& area) const
{
    const platform::Rect crop = cropRect();
    const double x0 = area.origin.x + crop.origin.x * area.size.width;
    const double y0 = area.origin.y + crop.origin.y * area.size.height;
    const double x1 = x0 + area.size.width * crop.size.width;
    const double y1 = y0 + area.size.height * crop.size.height;
    // Rounds the edges and subtracts, instead of rounding the size, so neighbouring crops meet. In
    // an area 1001 wide, the left half runs from 0 to 501 and the right half from 501 to 1001:
    // widths 501 and 500, with no gap.
    const int left = int(std::lround(x0)), top = int(std::lround(y0));
    return { left, top, int(std::lround(x1)) - left, int(std::lround(y1)) - top };
}

void ZVKBlendoraInputCapture::suspendWithCompletionHandler(std::function<void()> handler)
{
    {
        std::lock_guard lock(m_settingsLock);
        m_suspendHandler = std::move(handler);
    }
    m_isSuspended.store(true);
}

std::function<void()> ZVKBlendoraInputCapture::takeSuspendHandler()
{
    std::lock_guard lock(m_settingsLock);
    return std::exchange(m_suspendHandler, nullptr);
}

std::shared_ptr<ZVKBlendoraInputCaptureDelegate> ZVKBlendoraInputCapture::delegate() const
{
    std::lock_guard lock(m_settingsLock);
    return m_delegate.lock();
}

void ZVKBlendoraInputCapture::setDelegate(const std::shared_ptr<ZVKBlendoraInputCaptureDelegate>& delegate)
{
    std::lock_guard lock(m_settingsLock);
    m_delegate = delegate;
}

PixelBufferRef ZVKBlendoraInputCapture::createPixelBufferWithCGImage(const QImage& image)
{
    if (image.isNull())
        return nullptr;
    m_pixelBufferAttributes.setPixelBufferWidth(std::uint64_t(image.width()), std::uint64_t(image.height()));
    return ZVKPixelBuffer::createPixelBufferFromCGImage(
        image, &m_pixelBufferPoolManager, m_pixelBufferAttributes, interpolationQuality());
}

void ZVKBlendoraInputCapture::enterStandbyModeIfNeededWithReason(std::int64_t reason)
{
    // State is stored before the delegate hears of it, so its callbacks read the new values; the
    // same reason again sends nothing.
    auto target = delegate();
    if (m_isStandby.load()) {
        if (m_standbyReason.load() == reason)
            return;
        m_standbyReason.store(reason);
        if (target)
            target->blendoraInputCaptureDidChangeStandbyReason(this, reason);
        return;
    }
    m_standbyReason.store(reason);
    m_isStandby.store(true);
    if (target)
        target->blendoraInputCaptureDidEnterStandbyModeWithReason(this, reason);
}

void ZVKBlendoraInputCapture::exitStandbyModeIfNeeded()
{
    if (!m_isStandby.load())
        return;
    m_isStandby.store(false);
    m_standbyReason.store(-1);
    if (auto target = delegate())
        target->blendoraInputCaptureDidExitStandbyMode(this);
}
