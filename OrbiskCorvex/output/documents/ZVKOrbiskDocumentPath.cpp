/*
 * Turns a name stored in a document into a path inside its folder, and reads the file at such a
 * path. The first function's result is meant for the second, which relies on the name being a
 * single component and guards only that component against links. Failures come back as nothing,
 * without a reason.
 */
#include "ZVKOrbiskDocumentPath.h"

#include "OrbiskCorvex/output/zip/_ZVKEntryNames.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char kMetadataFileFullName[] = "info.xml";

std::optional<std::string> ZVKOrbiskResolveDocumentPath(const std::string& folder, const std::string& text)
{
    std::string name = text;
    const std::string placeholder = kPerformanceBaseURL;
    // Searches from the start after each erase, since removing one placeholder can join the text
    // around it into another.
    for (std::size_t at; (at = name.find(placeholder)) != std::string::npos;)
        name.erase(at, placeholder.size());
    // "/old/place/clip.mp4" becomes "clip.mp4"; a path ending in a slash leaves an empty name for
    // the check below.
    if (!name.empty() && name.front() == '/')
        name = name.substr(name.find_last_of('/') + 1);
    if (!_ZVKEntryNames::isSafeEntryName(name))
        return std::nullopt;
    return (std::filesystem::path(folder) / name).string();
}

std::optional<std::string> ZVKOrbiskReadDocumentFile(const std::string& path, std::size_t maximumBytes)
{
    const std::filesystem::path file(path);
    const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
    const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return std::nullopt;
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the regular-file test
    // then refuses it.
    const int fd = ::openat(folder, file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(folder);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> contents;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::size_t(info.st_size) <= maximumBytes) {
        std::string bytes;
        char buffer[65536];
        ssize_t got;
        // The limit is tested again here because the file can grow after fstat.
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= maximumBytes)
            bytes.append(buffer, std::size_t(got));
        // A read error leaves got at -1, so a partly read file is dropped.
        if (got == 0 && bytes.size() <= maximumBytes)
            contents = std::move(bytes);
    }
    ::close(fd);
    return contents;
}
