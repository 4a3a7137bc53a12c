/*
 * Turns one image into a pixel buffer and pushes that same buffer at a fixed rate. A timer on the
 * input's own queue calls pushFrame, which records the current time and pushes. Both
 * setPushesFrame and the mixer's start and stop calls control this single timer, which m_timerLock
 * guards.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputStillImage.h"

#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/core/timing/ZVKDisplayLinkManager.h"

#include <chrono>
#include <cstring>

std::shared_ptr<ZVKBlendoraInputStillImage> ZVKBlendoraInputStillImage::initWithImage(
    const QImage& image, bool pushesFrame, std::uint64_t framesPerSecond)
{
    // A zero rate is refused because startPushFrames divides by it.
    if (framesPerSecond == 0)
        return nullptr;
    auto frame = retainedPixelBufferFromCGImage(image);
    if (!frame)
        return nullptr;
    auto input = makeInput<ZVKBlendoraInputStillImage>(std::move(frame), framesPerSecond);
    // Must follow makeInput: the timer callback captures weak_from_this, which needs an owning
    // shared pointer.
    input->setPushesFrame(pushesFrame);
    input->dispatchStateChange(2);
    return input;
}

ZVKBlendoraInputStillImage::ZVKBlendoraInputStillImage(PixelBufferRef frame, std::uint64_t framesPerSecond)
    : staticImageBuffer(std::move(frame))
    , m_framesPerSecond(framesPerSecond)
    , pushPixelBufferQueue("com.orbisk.pushPixelBufferQueue")
{
}

ZVKBlendoraInputStillImage::~ZVKBlendoraInputStillImage()
{
    stopPushFramesIfNeeded();
    // The timer callback may drop the last reference, so this can run on the queue itself; the
    // stop is then skipped.
    if (!pushPixelBufferQueue.isCurrent())
        pushPixelBufferQueue.stop();
}

PixelBufferRef ZVKBlendoraInputStillImage::retainedPixelBufferFromCGImage(const QImage& image)
{
    // A null image is no failure: it gives a 32 by 32 frame of transparent black. The clearing
    // goes by bytesPerRow because rows may be longer than the 128 bytes their pixels need.
    if (image.isNull()) {
        auto frame = platform::PixelBuffer::create(32, 32, platform::kPixelFormat32BGRA);
        if (frame)
            std::memset(frame->baseAddress(), 0, std::size_t(frame->bytesPerRow()) * 32);
        return frame;
    }
    auto attributes
        = ZVKPixelBuffer::defaultAttributesWithWidth(std::uint64_t(image.width()), std::uint64_t(image.height()));
    return ZVKPixelBuffer::createPixelBufferFromCGImage(image, nullptr, attributes, 0);
}

void ZVKBlendoraInputStillImage::setPushesFrame(bool pushesFrame)
{
    if (m_pushesFrame.exchange(pushesFrame) == pushesFrame)
        return;
    if (pushesFrame)
        startPushFrames();
    else
        stopPushFramesIfNeeded();
}

void ZVKBlendoraInputStillImage::inputShouldStartPushingMedia()
{
    ZVKBlendoraInput::inputShouldStartPushingMedia();
    startPushFrames();
}

void ZVKBlendoraInputStillImage::inputShouldStopPushingMedia()
{
    ZVKBlendoraInput::inputShouldStopPushingMedia();
    stopPushFramesIfNeeded();
}

platform::MediaTime ZVKBlendoraInputStillImage::videoFrameTime() const
{
    std::lock_guard lock(m_timeLock);
    return inputTime;
}

void ZVKBlendoraInputStillImage::startPushFrames()
{
    std::lock_guard lock(m_timerLock);
    // A second start keeps the running timer, so frames are not pushed twice per interval.
    if (timer)
        return;
    // The interval is in whole nanoseconds: 30 fps gives 33333333. The weak capture avoids a
    // cycle, since this object owns the timer.
    timer = ZVKDispatchSourceTimer::newWithInterval(
        1000000000ull / m_framesPerSecond, 0, &pushPixelBufferQueue, [weakSelf = weak_from_this()] {
            if (auto self = weakSelf.lock())
                static_cast<ZVKBlendoraInputStillImage*>(self.get())->pushFrame();
        });
    timer->start();
}

void ZVKBlendoraInputStillImage::stopPushFramesIfNeeded()
{
    std::shared_ptr<ZVKDispatchSourceTimer> stopped;
    {
        std::lock_guard lock(m_timerLock);
        // Moving the pointer out empties the member, so a repeated stop finds nothing and a later
        // start makes a new timer. Invalidation then happens outside the lock.
        stopped = std::move(timer);
    }
    if (stopped)
        stopped->invalidate();
}

void ZVKBlendoraInputStillImage::pushFrame()
{
    const auto now
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    {
        // The time is set before the push, so videoFrameTime already matches this frame while it
        // is being delivered.
        std::lock_guard lock(m_timeLock);
        inputTime = platform::MediaTime::make(now.count(), 1000000000);
    }
    pushPixelBuffer(staticImageBuffer.get());
}
