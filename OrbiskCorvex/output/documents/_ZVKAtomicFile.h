#pragma once

#include <string>
#include <string_view>

// Files that matter are written beside their place and renamed over it: a crash or a failed
// write leaves the previous file.
class _ZVKAtomicFile {
public:
    static bool write(const std::string& path, std::string_view bytes);
    // A fresh private folder (0700) under the temporary folder; empty when it cannot be made.
    static std::string makeTemporaryFolder(const std::string& prefix);
};
