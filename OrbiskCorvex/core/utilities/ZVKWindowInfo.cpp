/*
 * Keeps a copy of a window's frame that can be read under a lock, refreshed by observing the
 * window's "frame" key.
 */
#include "ZVKWindowInfo.h"

std::shared_ptr<ZVKWindowInfo> ZVKWindowInfo::initWithWindow(std::shared_ptr<ZVKWindow> window)
{
    if (!window)
        return nullptr;
    return std::make_shared<ZVKWindowInfo>(Private {}, std::move(window));
}

// The frame and number are read before `window` is moved from, so observedWindow must stay
// declared after those two members.
ZVKWindowInfo::ZVKWindowInfo(Private, std::shared_ptr<ZVKWindow> window)
    : storedFrame(window->frame())
    , windowIdentifier(window->windowNumber())
    , observedWindow(std::move(window))
{
    frameObservation = observedWindow->addObserver(
        "frame", {}, [this](const platform::KeyValueChange& change) { observeValueForKeyPath(change); });
}

ZVKWindowInfo::~ZVKWindowInfo()
{
    // The observer captures `this`, so it is ended before any member goes away.
    frameObservation.invalidate();
}

void ZVKWindowInfo::observeValueForKeyPath(const platform::KeyValueChange& change)
{
    if (change.key != "frame" || change.isPrior)
        return;
    // Read before locking, so the window is not called with frameLock held.
    const platform::Rect current = observedWindow->frame();
    std::lock_guard lock(frameLock);
    storedFrame = current;
}

platform::Rect ZVKWindowInfo::frame() const
{
    std::lock_guard lock(frameLock);
    return storedFrame;
}

// Flips the vertical origin from the bottom to the top of the first screen: with height 1080, a
// frame at y 100 and 300 high gives 680.
platform::Rect ZVKWindowInfo::bounds() const
{
    const platform::Rect f = frame();
    const double screenHeight = observedWindow->firstScreenFrame().size.height;
    return platform::Rect(f.origin.x, screenHeight - f.origin.y - f.size.height, f.size.width, f.size.height);
}
