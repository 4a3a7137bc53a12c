#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
// kPerformanceBaseURL: the document folder in an archive's info file and in thumbnail paths.
#include "OrbiskCorvex/output/actions/ZVKActionsStreamCommand.h"

#include <cstddef>
#include <optional>
#include <string>

// "info.xml"
ZVK_EXPORT extern const char kMetadataFileFullName[];

// The one place a name read from a document becomes a path. The placeholder is removed; an
// absolute path (stored files name the folder they were written in, which is not the folder
// being read) keeps only its last component. The result must be one safe component, and is
// `folder` joined with it; anything else is nothing.
ZVK_EXPORT std::optional<std::string> ZVKOrbiskResolveDocumentPath(const std::string& folder, const std::string& text);

// The contents of a regular file named by a resolved path, opened without following a link in
// its last component; nothing when missing, not a regular file or larger than `maximumBytes`.
ZVK_EXPORT std::optional<std::string> ZVKOrbiskReadDocumentFile(
    const std::string& path, std::size_t maximumBytes = 256u << 20);
