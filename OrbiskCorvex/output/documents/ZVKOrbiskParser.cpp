/*
 * Opens a document, given as a folder or an archive, by bringing its files into a new folder under
 * the temporary one and building the document object from there. A parse is posted to the worker
 * pool, fills a partial folder by unpacking or copying, checks for the info file, renames the
 * folder, and only then reads it. Both ways of filling record their file names in one shared list,
 * which the info file check uses. Two atomic flags link the caller to the worker: one admits a
 * single parse at a time, the other asks it to stop.
 */
#include "ZVKOrbiskParser.h"

#include "OrbiskCorvex/output/documents/ZVKOrbiskDocumentPath.h"
#include "OrbiskCorvex/output/work/_ZVKWorkerPool.h"
#include "OrbiskCorvex/output/zip/ZVKZipUtility.h"
#include "OrbiskCorvex/output/zip/_ZVKEntryNames.h"
#include "platform/core/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char kZVKOrbiskParserErrorDomain[] = "ZVKOrbiskParserErrorDomain";

namespace fs = std::filesystem;

namespace {

ZVKErrorRef parserError(std::int64_t code, const std::string& text)
{
    ZVKDictionary userInfo;
    userInfo.set("NSLocalizedDescriptionKey", text);
    return std::make_shared<ZVKError>(kZVKOrbiskParserErrorDomain, code, text, std::move(userInfo));
}

bool hasPlainFile(const std::string& path)
{
    struct stat info;
    // lstat looks at the link itself, so a link to a video does not count as a file.
    return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ZVKErrorRef userActionError(const std::string& reason)
{
    return parserError(3, "ZVKOrbiskParserUserActionsException : " + reason);
}

// Copies one plain file between two open folders; never follows a link, never overwrites.
bool copyPlainFile(int from, int to, const char* name)
{
    const int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return false;
    struct stat info;
    bool copied = ::fstat(in, &info) == 0 && S_ISREG(info.st_mode);
    // Created only once the source is known to be a regular file. O_EXCL makes an existing name
    // fail, and mode 0600 limits the copy to its owner.
    const int out = copied ? ::openat(to, name, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600) : -1;
    copied = out >= 0;
    char buffer[65536];
    ssize_t got = 0;
    while (copied && (got = ::read(in, buffer, sizeof buffer)) > 0) {
        // write may take fewer bytes than it was given, so the rest is offered again until the
        // buffer is used up.
        for (ssize_t done = 0; copied && done < got;) {
            const ssize_t n = ::write(out, buffer + done, std::size_t(got - done));
            copied = n > 0;
            done += copied ? n : 0;
        }
    }
    // got is 0 at the end of the file and -1 after a read error, which must not count as a full
    // copy.
    copied = copied && got == 0;
    ::close(in);
    if (out >= 0)
        ::close(out);
    // out is open only if this call created the file, so a file that made O_EXCL fail is never
    // removed.
    if (!copied && out >= 0)
        ::unlinkat(to, name, 0);
    return copied;
}

} // namespace

ZVKOrbiskParser::ZVKOrbiskParser(Private, std::string path)
    : m_orbiskPath(std::move(path))
{
    std::error_code error;
    // A path that is missing or cannot be examined also counts as an archive, so its failure comes
    // from unpacking.
    m_orbiskType = fs::is_directory(m_orbiskPath, error) ? ZVKOrbiskTypeFolder : ZVKOrbiskTypeVXA;
}

std::shared_ptr<ZVKOrbiskParser> ZVKOrbiskParser::create(std::string path)
{
    return std::make_shared<ZVKOrbiskParser>(Private {}, std::move(path));
}

void ZVKOrbiskParser::startOrbiskParsingWithTemporaryFolder(
    const std::string& temporaryFolder, ProgressBlock progress, CompletionBlock completion)
{
    // exchange tests and sets in one step, so of two simultaneous callers only one starts. The
    // other returns without its completion being called.
    if (m_isRunning.exchange(true))
        return;
    // The parse holds the parser until its completion has run.
    _ZVKWorkerPool::post(
        [self = shared_from_this(), temporaryFolder, progress = std::move(progress),
            completion = std::move(completion)] { self->parse(temporaryFolder, progress, completion); });
}

void ZVKOrbiskParser::cancel()
{
    // Only raises a flag: unpacking polls it through a callback, and the folder copy reads it
    // before each entry.
    if (m_isRunning.load())
        m_isInterrupted.store(true);
}

void ZVKOrbiskParser::parse(
    const std::string& temporaryFolder, const ProgressBlock& progress, const CompletionBlock& completion)
{
    // A fresh folder of our own: an existing folder of the same name is left alone. It is filled
    // under a partial name (what a parse that died left there goes first) and takes its own name
    // only once whole.
    std::string stem = fs::path(m_orbiskPath).filename().string();
    // "movie.vxa" gives "movie", while a folder named "my.movie" keeps its full name.
    if (m_orbiskType == ZVKOrbiskTypeVXA)
        stem = fs::path(m_orbiskPath).stem().string();
    if (!_ZVKEntryNames::isSafeEntryName(stem))
        stem = "orbisk";
    platform::sweepPartials(temporaryFolder);
    auto made = platform::PartialFolder::create((fs::path(temporaryFolder) / stem).string());
    std::optional<platform::PartialFolder> filling;
    std::string workingFolder;
    ZVKErrorRef error;
    std::shared_ptr<ZVKOrbisk> orbisk;
    if (!made) {
        error = parserError(0, "NSCocoaErrorDomain : " + made.error());
    } else {
        filling.emplace(std::move(made.value()));
        workingFolder = filling->path();
        error
            = m_orbiskType == ZVKOrbiskTypeVXA ? unpack(workingFolder, progress) : copyFolder(workingFolder, progress);
        // The list holds only what was really brought over, so in a folder document an info.xml
        // that is a link counts as missing.
        if (!error && std::find(m_files.begin(), m_files.end(), kMetadataFileFullName) == m_files.end())
            error = parserError(1, "ZVKOrbisk can't be created because there is no info.xml.");
        if (!error) {
            // The commit changes the folder's path, so it is read again. If the commit fails,
            // workingFolder still names the partial folder for the cleanup below.
            if (const auto named = filling->commitUnderFreshName())
                workingFolder = filling->path();
            else
                error = parserError(0, "NSCocoaErrorDomain : " + named.error());
        }
    }
    if (!error) {
        // Built after the rename because it is given the folder's path, which must be the final
        // one.
        if (!(orbisk = ZVKOrbisk::createWithOrbiskDirectory(workingFolder)) || !hasPlainFile(orbisk->videoFilePath())
            || !hasPlainFile(orbisk->actionsStreamFilePath())) {
            // A document without its video or actions stream cannot be played: it is no document.
            orbisk = nullptr;
            error = parserError(2, "ZVKOrbisk can't be created.");
        } else if (progress) {
            progress(1.0f);
        }
    }
    // Nothing of a refused document stays behind, whatever it unpacked before the refusal.
    filling.reset();
    // After a commit the folder has its final name, so a document refused at this late stage is
    // removed by path.
    if (error && !workingFolder.empty()) {
        std::error_code ignored;
        fs::remove_all(workingFolder, ignored);
    }
    // The list is emptied before the running flag drops, since a new parse may fill it on another
    // thread. The flag drops before the completion so that the completion can start the next
    // parse.
    m_files.clear();
    m_isRunning.store(false);
    if (completion)
        completion(orbisk, workingFolder.empty() ? std::nullopt : std::optional(workingFolder), error);
}

ZVKErrorRef ZVKOrbiskParser::unpack(const std::string& workingFolder, const ProgressBlock& progress)
{
    const ZVKErrorRef zipError = ZVKZipUtility::unpackSynchronously(
        m_orbiskPath, workingFolder, nullptr,
        [&](float fraction) {
            // Unpacking covers the first 85 percent: half unpacked reports 0.425. The final 1.0
            // comes from parse once the document is accepted.
            if (progress)
                progress(fraction * 0.85f);
        },
        [this] { return m_isInterrupted.load(); });
    if (!zipError) {
        // If the names cannot be listed the list is empty, which parse reports as a missing info
        // file.
        m_files = ZVKZipUtility::checkedEntryNames(m_orbiskPath).value_or(std::vector<std::string> {});
        return nullptr;
    }
    switch (zipError->code()) {
    case ZVKZipUtility::Canceled:
        return userActionError("Parsing has been canceled by user");
    case ZVKZipUtility::WrongStructure: {
        // An archive without a top-level info file is no document at all; one with refused
        // entries beside it fails as a file-level failure.
        const auto names = ZVKZipUtility::storedEntryNames(m_orbiskPath).value_or(std::vector<std::string> {});
        if (std::find(names.begin(), names.end(), kMetadataFileFullName) == names.end())
            return parserError(1, "ZVKOrbisk can't be created because there is no info.xml.");
        return userActionError("File is exists at path: " + workingFolder);
    }
    case ZVKZipUtility::NotEnoughSpace:
        return userActionError("File can't ctreated by path: " + workingFolder);
    default:
        return parserError(0, "ZVKZipException : " + zipError->localizedDescription().value_or(""));
    }
}

ZVKErrorRef ZVKOrbiskParser::copyFolder(const std::string& workingFolder, const ProgressBlock& progress)
{
    const int source = ::open(m_orbiskPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0)
        return parserError(0, std::string("NSCocoaErrorDomain : ") + std::strerror(errno));
    // A failure here shows up at the first file to be copied. With no file to copy, the list stays
    // empty and parse reports the missing info file.
    const int target = ::open(workingFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names;
    // closedir also closes the descriptor it was given, so it gets a duplicate; source is still
    // needed for the copying.
    if (DIR* listing = ::fdopendir(::dup(source))) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(listing);
    }
    // readdir gives no fixed order; sorting makes the copy order repeatable.
    std::sort(names.begin(), names.end());
    ZVKErrorRef error;
    float done = 0;
    for (const std::string& name : names) {
        if (m_isInterrupted.load()) {
            error = parserError(3, "Parsing has been canceled by user");
            break;
        }
        // Documents are flat: only plain files with safe names are copied; links, folders and
        // devices are left behind.
        struct stat info;
        if (!_ZVKEntryNames::isSafeEntryName(name) || ::fstatat(source, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(info.st_mode))
            continue;
        if (target < 0 || !copyPlainFile(source, target, name.c_str())) {
            error = parserError(0, std::string("NSCocoaErrorDomain : could not copy ") + name);
            break;
        }
        m_files.push_back(name);
        // The share is per listed name, skipped ones included. With four names each copy adds
        // 0.2125, so one skipped entry ends the copying at 0.6375.
        done += 0.85f / float(names.size());
        if (progress)
            progress(done);
    }
    ::close(source);
    if (target >= 0)
        ::close(target);
    // Files copied before an error stay in the folder; removing them is left to parse.
    return error;
}
