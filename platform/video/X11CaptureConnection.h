#pragma once

#include "platform/core/PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A rectangle of X screen pixels (origin top left).
struct X11Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    X11Rect intersected(const X11Rect& other) const;
};

// One top-level window as the window list reports it.
struct X11WindowDescription {
    std::uint32_t windowID = 0;
    X11Rect bounds; // in root coordinates
    bool onScreen = false; // mapped and viewable
    std::int64_t ownerPid = -1; // _NET_WM_PID (a frame's: its client's), -1 when not set
    double alpha = 1; // _NET_WM_WINDOW_OPACITY
    std::int64_t layer = 0;
    std::string name;
};

// One monitor of the screen (RandR), or the whole screen when RandR tells none.
struct X11Display {
    std::uint32_t displayID = 0;
    X11Rect bounds;
    bool primary = false;
    std::string name; // the monitor's RandR name ("DP-1"); empty for the whole screen
};

// Screen and window images from the X server for capture inputs: MIT-SHM reads straight into a
// small ring of shared segments that become the frames (no copy), Composite for single windows
// and for desktop images without chosen windows. One thread at a time; frames may be released
// on any thread, also after the connection is gone.
class X11CaptureConnection {
public:
    // Nothing when the display does not open or has no 24/32-bit screen. `display` empty: $DISPLAY.
    static std::unique_ptr<X11CaptureConnection> open(const std::string& display = {});
    ~X11CaptureConnection();
    X11CaptureConnection(const X11CaptureConnection&) = delete;
    X11CaptureConnection& operator=(const X11CaptureConnection&) = delete;

    X11Rect screenBounds() const;
    bool usesSharedMemory() const;
    bool hasComposite() const;
    // True once the server closed the connection or it broke: nothing more will come.
    bool isBroken() const;
    std::vector<X11Display> displays();
    // True once the screen's layout changed since the last call (RandR notices, the root resized
    // or its monitors set anew).
    bool screenLayoutChanged();

    // Top-level windows, nearest the viewer first.
    std::vector<X11WindowDescription> windowList(bool onScreenOnly);

    // The screen within `region` (clipped to the screen), as opaque BGRA. With windows to leave
    // out, the image is composed from the other windows' own contents over the root background.
    // Null when the server refuses or every frame of the ring is still held (counted).
    PixelBufferRef grabScreen(const X11Rect& region, const std::vector<std::uint32_t>& excludedWindows = {});
    // Only that window's contents within `region` (window coordinates); null when the window is
    // not on screen or the server refuses.
    PixelBufferRef grabWindow(std::uint32_t window, const X11Rect& region);

    // Grabs refused because every frame of the ring was held.
    std::uint64_t droppedFramesCount() const;
    static constexpr int kRingSize = 6;

private:
    struct State;
    explicit X11CaptureConnection(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace platform
