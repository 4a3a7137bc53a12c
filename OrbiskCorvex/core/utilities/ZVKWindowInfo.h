#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"
#include "platform/engine/KeyValueObservable.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// A top-level window as the window system reports it; posts "frame" when it moves or resizes
// and "title" when its title changes. Frames use the window system's screen coordinates (origin
// at the bottom left of the first screen). X11Window is the window of the X display.
class ZVK_EXPORT ZVKWindow : public platform::KeyValueObservable {
public:
    virtual ~ZVKWindow() = default;
    virtual std::uint32_t windowNumber() const = 0;
    virtual platform::Rect frame() const = 0;
    virtual platform::Rect firstScreenFrame() const = 0;
    virtual std::string title() const = 0;
    // The process that shows the window; -1 when it does not say.
    virtual std::int64_t ownerProcessIdentifier() const = 0;
};

// One window for the window-capture input: its number and its frame, kept current.
class ZVK_EXPORT ZVKWindowInfo {
    struct Private { };

public:
    // Null for a null window.
    static std::shared_ptr<ZVKWindowInfo> initWithWindow(std::shared_ptr<ZVKWindow> window);
    ZVKWindowInfo(Private, std::shared_ptr<ZVKWindow> window);
    ~ZVKWindowInfo();

    // Safe to read from the capture thread while the window moves.
    platform::Rect frame() const;
    std::uint32_t identifier() const { return windowIdentifier; }
    const std::shared_ptr<ZVKWindow>& window() const { return observedWindow; }
    // The frame with a top-left origin on the first screen.
    platform::Rect bounds() const;

private:
    void observeValueForKeyPath(const platform::KeyValueChange& change);

    mutable std::mutex frameLock;
    platform::Rect storedFrame;
    const std::uint32_t windowIdentifier;
    const std::shared_ptr<ZVKWindow> observedWindow;
    // Last, so the observation ends before anything it touches is destroyed.
    platform::ObservationToken frameObservation;
};
