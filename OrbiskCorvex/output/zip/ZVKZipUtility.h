#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

ZVK_EXPORT extern const char kZVKZipUtilityErrorDomain[];

// Packs files into a flat zip archive of stored entries and unpacks one, on a background thread,
// with byte progress and a cancel query polled between 512 KiB chunks. Every callback runs on
// that thread; the completion runs exactly once.
//
// Unpacking treats the archive as hostile: entry names must each be one safe path component and
// unique after NFC, links, devices, encryption and unknown methods are refused, files are created
// fresh (never overwritten, never through a link) and writing stops where an entry outgrows the
// size it declared. Entries that could only fit in the archive by sharing bytes, and declared sizes
// the data cannot hold, are refused; the declared total must fit in the destination's free space
// and under a bound. An entry that fails is removed; the entries before it stay.
class ZVK_EXPORT ZVKZipUtility {
public:
    enum ErrorCode : std::int64_t {
        Undefined = 0,
        WrongStructure = 1,
        NotEnoughSpace = 2,
        CannotFinish = 3,
        CannotRead = 4,
        NoDestination = 5,
        Canceled = 6,
    };

    // What unpacking may write at most.
    struct UnpackLimits {
        // More than any document holds.
        std::uint64_t maximumBytes = std::uint64_t(1) << 40;
        // The destination's free space; asked of its file system when not given.
        std::optional<std::uint64_t> availableBytes;
    };

    using ProgressHandler = std::function<void(float progress)>;
    // Packing: the archive path. Unpacking: the destination folder, or nothing.
    using CompletionHandler = std::function<void(const std::optional<std::string>& path, ZVKErrorRef error)>;
    using ShouldCancelHandler = std::function<bool()>;
    using DestinationPathHandler = std::function<std::string(const std::string& entryName)>;
    using CurrentResourceHandler = std::function<void(const std::string& entryName)>;
    // Source path -> entry name, in packing order.
    using ResourcesMap = std::vector<std::pair<std::string, std::string>>;

    // Each file under its last path component.
    static void zipResources(const std::vector<std::string>& resources, const std::string& zipFilePath,
        ProgressHandler progressHandler, CompletionHandler completionHandler, ShouldCancelHandler shouldCancelHandler);
    // Missing sources and anything but regular files are skipped. Entry names that are not safe or
    // repeat one another fail with code 1 before anything is written; a cancelled or failed run
    // leaves no archive (and whatever was at the path before).
    static void zipResourcesMap(const ResourcesMap& resourcesMap, const std::string& zipFilePath,
        ProgressHandler progressHandler, CompletionHandler completionHandler, ShouldCancelHandler shouldCancelHandler);

    // Each entry directly into `destination`, which must exist.
    static void unzipFileAtPath(const std::string& path, const std::string& destination,
        ProgressHandler progressHandler, CompletionHandler completionHandler, ShouldCancelHandler shouldCancelHandler);
    // Each entry where `dstFilePathHandler` says; `currentResourceHandler` is never called.
    static void unzipFileAtPath(const std::string& path, DestinationPathHandler dstFilePathHandler,
        CurrentResourceHandler currentResourceHandler, ProgressHandler progressHandler,
        CompletionHandler completionHandler, ShouldCancelHandler shouldCancelHandler);

    // The same work on the calling thread, for callers already on a background thread.
    static ZVKErrorRef packSynchronously(const ResourcesMap& resourcesMap, const std::string& zipFilePath,
        const ProgressHandler& progressHandler, const ShouldCancelHandler& shouldCancelHandler);
    static ZVKErrorRef unpackSynchronously(const std::string& path, const std::string& destination,
        const DestinationPathHandler& dstFilePathHandler, const ProgressHandler& progressHandler,
        const ShouldCancelHandler& shouldCancelHandler);
    static ZVKErrorRef unpackSynchronously(const std::string& path, const std::string& destination,
        const DestinationPathHandler& dstFilePathHandler, const ProgressHandler& progressHandler,
        const ShouldCancelHandler& shouldCancelHandler, const UnpackLimits& limits);
    // The entry names of an archive, when its whole table passes the checks above.
    static std::optional<std::vector<std::string>> checkedEntryNames(const std::string& path);
    static std::optional<std::vector<std::string>> checkedEntryNamesOfData(const void* data, std::size_t size);

    // Every entry name as stored, unchecked; nothing when the file is no archive.
    static std::optional<std::vector<std::string>> storedEntryNames(const std::string& path);

    static ZVKErrorRef errorWithCode(std::int64_t code);
};
