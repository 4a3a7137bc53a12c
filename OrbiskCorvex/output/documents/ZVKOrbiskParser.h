#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

ZVK_EXPORT extern const char kZVKOrbiskParserErrorDomain[];

enum ZVKOrbiskType : std::int64_t {
    ZVKOrbiskTypeFolder = 1,
    ZVKOrbiskTypeVXA = 2,
};

// Reads a document from an archive or a folder. The files go into a fresh private working folder
// made under the given temporary folder (nothing that was there before is touched); a folder
// source gives only its plain files with safe names; a failed parse removes it again (the completion
// still names where it was). Callbacks run on a background thread.
class ZVK_EXPORT ZVKOrbiskParser : public std::enable_shared_from_this<ZVKOrbiskParser> {
    struct Private { };

public:
    using ProgressBlock = std::function<void(float progress)>;
    // The document or null, the working folder or nothing, the error or null.
    using CompletionBlock = std::function<void(
        std::shared_ptr<ZVKOrbisk> orbisk, const std::optional<std::string>& workingFolder, ZVKErrorRef error)>;

    ZVKOrbiskParser(Private, std::string path);
    static std::shared_ptr<ZVKOrbiskParser> create(std::string path);

    const std::string& orbiskPath() const { return m_orbiskPath; }
    ZVKOrbiskType orbiskType() const { return m_orbiskType; }
    bool isRunning() const { return m_isRunning.load(); }
    bool isInterrupted() const { return m_isInterrupted.load(); }

    // Ignored while a parse runs.
    void startOrbiskParsingWithTemporaryFolder(
        const std::string& temporaryFolder, ProgressBlock progress, CompletionBlock completion);
    // The running parse stops at its next check.
    void cancel();

private:
    void parse(const std::string& temporaryFolder, const ProgressBlock& progress, const CompletionBlock& completion);
    ZVKErrorRef unpack(const std::string& workingFolder, const ProgressBlock& progress);
    ZVKErrorRef copyFolder(const std::string& workingFolder, const ProgressBlock& progress);

    std::string m_orbiskPath;
    ZVKOrbiskType m_orbiskType;
    std::atomic<bool> m_isRunning { false };
    std::atomic<bool> m_isInterrupted { false };
    std::vector<std::string> m_files;
};
