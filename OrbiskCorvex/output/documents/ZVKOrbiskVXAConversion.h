#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

ZVK_EXPORT extern const char kZVKOrbiskVXAConversionErrorDomain[];

// A document to and from its archive (`.vxa`). Callbacks run on a background thread.
class ZVK_EXPORT ZVKOrbiskVXAConversion {
public:
    using ProgressBlock = std::function<void(float progress)>;
    using ShouldCancelBlock = std::function<bool()>;
    using OrbiskCompletion = std::function<void(std::shared_ptr<ZVKOrbisk> orbisk, ZVKErrorRef error)>;
    using ArchiveCompletion = std::function<void(const std::optional<std::string>& path, ZVKErrorRef error)>;

    // Unpacks under `destPath` (made when missing), or under a private temporary folder that is
    // removed again when the parse fails. Code 2: cancelled; code 1: anything else.
    static void orbiskWithVXAFilePath(const std::string& path, const std::optional<std::string>& destPath,
        ProgressBlock progress, OrbiskCompletion completion, ShouldCancelBlock shouldCancel);
    // Packs the document's files into `<outputPath>.vxa`; nothing happens at the end when the
    // document is gone by then. A failed or cancelled run leaves no archive.
    static void vxaFileWithOutputDirectory(const std::shared_ptr<ZVKOrbisk>& orbisk, const std::string& outputPath,
        ProgressBlock progress, ArchiveCompletion completion, ShouldCancelBlock shouldCancel);

    static ZVKErrorRef errorWithCode(std::int64_t code);
};
