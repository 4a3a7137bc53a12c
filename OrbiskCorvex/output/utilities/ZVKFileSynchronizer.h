#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <optional>
#include <string>

// The states of a file on its way to a server.
class ZVK_EXPORT ZVKFileSynchronizer {
public:
    enum State : unsigned { Unknown = 0, Failed = 1, Queued = 2, Uploading = 3, Uploaded = 4 };
    // "Unknown", "Failed", "Queued", "Uploading", "Uploaded"; nothing above 4.
    static std::optional<std::string> synchronizingFileStateString(unsigned state);
};
