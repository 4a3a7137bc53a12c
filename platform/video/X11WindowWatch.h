#pragma once

#include "X11CaptureConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// What is known of one window of the X display.
struct X11WindowState {
    bool exists = false;
    bool viewable = false; // mapped, with every ancestor mapped
    X11Rect bounds; // inside the border, in root coordinates
    // The primary monitor (else the first one, else the whole screen), in root coordinates.
    X11Rect firstScreen;
    std::string title; // _NET_WM_NAME, else WM_NAME
    std::int64_t ownerPid = -1; // _NET_WM_PID, -1 when not set
};

// Follows one window on an X connection and a thread of its own: moves and resizes (its own and
// its ancestors', so a window manager's frame moving it counts), title and owner changes,
// mapping, destruction and monitor changes. The handler runs on that thread after each batch of
// events, with what changed and the state after it.
class X11WindowWatch {
public:
    enum Change : unsigned {
        frameChanged = 1,
        titleChanged = 2,
        ownerChanged = 4,
        screenChanged = 8,
        visibilityChanged = 16,
        destroyed = 32,
    };
    using Handler = std::function<void(unsigned changes, const X11WindowState& state)>;

    // Nothing when the display does not open or has no such window. `display` empty: $DISPLAY.
    static std::unique_ptr<X11WindowWatch> open(std::uint32_t window, Handler handler, const std::string& display = {});
    // Stops the thread: once this returns the handler is not running and never runs again. From
    // within the handler it lets the thread end by itself instead of waiting for it.
    ~X11WindowWatch();
    X11WindowWatch(const X11WindowWatch&) = delete;
    X11WindowWatch& operator=(const X11WindowWatch&) = delete;

    std::uint32_t window() const { return m_window; }
    X11WindowState state() const;

private:
    struct Shared;
    X11WindowWatch(std::uint32_t window, std::shared_ptr<Shared> shared);
    std::uint32_t m_window;
    std::shared_ptr<Shared> m_shared;
};

} // namespace platform
