#include "ContentFilter.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Parent chains longer than this are not followed (process trees are far shallower).
constexpr int maximumAncestry = 64;

// The parent of `pid` from /proc/<pid>/stat; -1 when the process is gone or unreadable.
std::int64_t parentOf(std::int64_t pid)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // "pid (name) state ppid ...": the name is at most 16 bytes, so the parent lies well inside.
    char text[256];
    const ssize_t size = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (size <= 0)
        return -1;
    text[size] = '\0';
    // The name may hold spaces and parentheses: the fields resume after its last ')'.
    const auto close = std::string_view(text, size_t(size)).rfind(')');
    if (close == std::string_view::npos)
        return -1;
    char state = 0;
    long long parent = -1;
    if (std::sscanf(text + close + 1, " %c %lld", &state, &parent) != 2)
        return -1;
    return parent;
}

} // namespace

bool ContentFilter::excludesProcess(std::int64_t pid) const
{
    for (int depth = 0; pid > 0 && depth < maximumAncestry; ++depth) {
        if (std::find(excludedProcessIDs.begin(), excludedProcessIDs.end(), pid) != excludedProcessIDs.end())
            return true;
        pid = parentOf(pid);
    }
    return false;
}

std::vector<std::uint32_t> ContentFilter::excludedWindowIDs(X11CaptureConnection& connection, const X11Rect& area) const
{
    std::vector<std::uint32_t> windows;
    if (excludedProcessIDs.empty())
        return windows;
    // The processes' trees are walked again on each pass: a child started since is left out too.
    std::map<std::int64_t, bool> excludedOwners;
    // Windows outside the area are not passed: with none left the grab takes the fast path.
    for (const auto& window : connection.windowList(true)) {
        if (window.ownerPid <= 0 || window.bounds.intersected(area).isEmpty())
            continue;
        auto [decided, isNew] = excludedOwners.try_emplace(window.ownerPid, false);
        if (isNew)
            decided->second = excludesProcess(window.ownerPid);
        if (decided->second)
            windows.push_back(window.windowID);
    }
    return windows;
}

} // namespace platform
