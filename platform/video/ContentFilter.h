#pragma once

#include "X11CaptureConnection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// What a screen stream shows: one display of an X screen, without the windows of some processes.
struct ContentFilter {
    std::string xDisplay; // the X display's name; empty: $DISPLAY
    X11Display display; // the monitor, with its bounds in root pixels when it was chosen
    // Top-level windows whose _NET_WM_PID is one of these or a descendant of one (a process they
    // started, or one that process started) are left out, those made later too.
    std::vector<std::int64_t> excludedProcessIDs;

    // The area shown, in points; on X11 a point is a pixel.
    X11Rect contentRect() const { return display.bounds; }
    double pointPixelScale() const { return 1; }

    // Whether `pid` is one of the excluded processes or a descendant of one, as /proc tells now.
    bool excludesProcess(std::int64_t pid) const;
    // The windows to leave out of `area` now: the excluded processes' windows that overlap it.
    std::vector<std::uint32_t> excludedWindowIDs(X11CaptureConnection& connection, const X11Rect& area) const;
};

} // namespace platform
