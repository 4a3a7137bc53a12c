#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <string>

// Moves a file to a path, replacing what is there only once the whole file is in place. Across
// file systems the file is copied beside the destination, renamed over it, and then removed
// from where it was; a failed copy leaves both places as they were.
class ZVK_EXPORT _ZVKFileMove {
public:
    static bool moveItem(const std::string& from, const std::string& to, std::string* error = nullptr);
};
