/*
 * Grabs one X11 window again and again and hands the pictures on as input frames. The thread begun
 * by startCapturingThread runs captureAndPushWindowImage, which makes one pass and returns the
 * seconds to wait before the next. Within a pass, makeWindowScreenshot picks the target and moves
 * the input into or out of standby, then captureWindowWithID crops, grabs and delivers. The
 * selection can change during a pass, so the window object is guarded by m_windowLock and the
 * window number is atomic.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureWindow.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <unistd.h>

std::shared_ptr<ZVKBlendoraInputCaptureWindow> ZVKBlendoraInputCaptureWindow::init()
{
    auto input = makeInput<ZVKBlendoraInputCaptureWindow>();
    // The window input looks for its window from the start, before anybody listens.
    input->startCapturingThread();
    input->dispatchStateChange(2);
    return input;
}

std::vector<ZVKWindowDescription> ZVKBlendoraInputCaptureWindow::getWindowListWithOptions(std::uint32_t options)
{
    auto x = platform::X11CaptureConnection::open();
    if (!x)
        return {};
    auto windows = x->windowList(options & kZVKWindowListOnScreenOnly);
    // Without one of these two options the list goes back as it came; with either, windows of zero
    // alpha are dropped as well.
    if (!(options & (kZVKWindowListLayerZeroOnly | kZVKWindowListExcludeCurrentApplication)))
        return windows;
    const auto pid = std::int64_t(getpid());
    std::erase_if(windows, [&](const ZVKWindowDescription& w) {
        return std::int64_t(w.alpha) == 0 || ((options & kZVKWindowListLayerZeroOnly) && w.layer != 0)
            || ((options & kZVKWindowListExcludeCurrentApplication) && w.ownerPid == pid);
    });
    return windows;
}

std::shared_ptr<ZVKWindow> ZVKBlendoraInputCaptureWindow::selectedWindow() const
{
    std::lock_guard lock(m_windowLock);
    return selectedWindowInfo ? selectedWindowInfo->window() : nullptr;
}

void ZVKBlendoraInputCaptureWindow::setSelectedWindow(std::shared_ptr<ZVKWindow> window)
{
    // Built before the lock is taken, so the capturing thread waits only for the pointer swap.
    auto info = ZVKWindowInfo::initWithWindow(std::move(window));
    std::lock_guard lock(m_windowLock);
    selectedWindowInfo = std::move(info);
}

void ZVKBlendoraInputCaptureWindow::startCapturingThread()
{
    startThread("ZVKBlendoraInputCaptureWindow capture window thread",
        [](ZVKBlendoraInputCapture& input, platform::X11CaptureConnection& x) {
            return static_cast<ZVKBlendoraInputCaptureWindow&>(input).captureAndPushWindowImage(x);
        });
}

double ZVKBlendoraInputCaptureWindow::captureAndPushWindowImage(platform::X11CaptureConnection& x)
{
    if (isSuspended()) {
        if (auto handler = takeSuspendHandler())
            handler(); // once per suspension
        return 0.01;
    }
    using Clock = std::chrono::steady_clock;
    // One clock reading serves as the frame's timestamp and as the start of the pass, so a frame
    // carries the time just before its grab.
    const auto t0 = Clock::now();
    makeWindowScreenshot(x,
        platform::MediaTime::make(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count(), 1000000000));
    if (isStandby())
        return 0.5;
    const double pass = std::chrono::duration<double>(Clock::now() - t0).count();
    // The pass's own duration comes off the frame interval: at 30 fps a pass of 0.008 s leaves
    // about 0.025 s. A pass of 0.030 s would leave 0.003 s, so the 0.01 s floor applies.
    return std::max(1.0 / double(framesPerSecond()) - pass, 0.01);
}

void ZVKBlendoraInputCaptureWindow::makeWindowScreenshot(platform::X11CaptureConnection& x, platform::MediaTime time)
{
    std::shared_ptr<ZVKWindowInfo> info;
    {
        // The copied pointer keeps this info alive through the grab, even if setSelectedWindow
        // replaces it meanwhile.
        std::lock_guard lock(m_windowLock);
        info = selectedWindowInfo;
    }
    if (info) {
        exitStandbyModeIfNeeded();
        captureWindowWithID(x, info->identifier(), info->bounds(), time);
        return;
    }
    const std::uint32_t wanted = selectedWindowID();
    // Off-screen windows are requested too; otherwise a hidden window could not be told from a
    // missing one, and reason 0 would never be given.
    const auto windows = x.windowList(false);
    const auto found
        = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.windowID == wanted; });
    if (found == windows.end()) {
        enterStandbyModeIfNeededWithReason(1);
        return;
    }
    if (!found->onScreen) {
        enterStandbyModeIfNeededWithReason(0);
        return;
    }
    exitStandbyModeIfNeeded();
    const auto& b = found->bounds;
    captureWindowWithID(x, wanted, { double(b.x), double(b.y), double(b.width), double(b.height) }, time);
}

void ZVKBlendoraInputCaptureWindow::captureWindowWithID(
    platform::X11CaptureConnection& x, std::uint32_t windowID, const platform::Rect& bounds, platform::MediaTime time)
{
    // The crop is taken within the window, in the window's own coordinates.
    const platform::X11Rect rect = croppedRect({ 0, 0, bounds.size.width, bounds.size.height });
    if (auto frame = x.grabWindow(windowID, rect))
        deliverFrame(std::move(frame), time);
    else
        countFailedPass();
}
