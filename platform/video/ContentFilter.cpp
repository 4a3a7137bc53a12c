#include "ContentFilter.h"

#include <algorithm>

namespace platform {

std::vector<std::uint32_t> ContentFilter::excludedWindowIDs(X11CaptureConnection& connection, const X11Rect& area) const
{
    std::vector<std::uint32_t> windows;
    if (excludedProcessIDs.empty())
        return windows;
    // Windows outside the area are not passed: with none left the grab takes the fast path.
    for (const auto& window : connection.windowList(true)) {
        if (std::find(excludedProcessIDs.begin(), excludedProcessIDs.end(), window.ownerPid) != excludedProcessIDs.end()
            && !window.bounds.intersected(area).isEmpty())
            windows.push_back(window.windowID);
    }
    return windows;
}

} // namespace platform
