/*
 * Puts files and folders in place by building them under a hidden partial name beside the target,
 * flushing them and renaming them. Each partial keeps a descriptor open that carries its flock and
 * also marks ownership: at -1 there is nothing left to write, commit or discard. The order is
 * create, fill, commit; a partial dropped before its commit removes itself. The sweep works from
 * the other side and deletes old partials whose lock it can take, since a maker's lock ends with
 * its process.
 */
#include "AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view kSuffix = ".partial";
// Before the random letters: what sets this program's partials apart from another's (or from
// those of its versions before the mark, which are left alone).
constexpr std::string_view kMark = "kalvo-";
// The maker and isPartialName share this length, so partials of another length are no longer
// swept. The clock fallback shifts a 64-bit seed by 8 bits per character, which needs a length of
// at most 8.
constexpr std::size_t kRandomLength = 6;
// A folder's or file's own name may be longer than what fits in a partial's name beside it.
constexpr std::size_t kLongestKeptName = 200;
// How long a maker may take from making its entry to locking it.
constexpr time_t kGraceSeconds = 10;

std::string failure(std::string_view what, const std::string& path, int code)
{
    return std::string(what) + " " + path + ": " + std::strerror(code);
}

// A bare name such as a.txt has no parent, so "." stands in and can be opened and synced like any
// other folder.
std::string folderOf(const std::string& path)
{
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool isRandomCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Six letters and digits that another maker is unlikely to draw at the same moment.
std::string randomText()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[kRandomLength] = {};
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
        // No entropy yet (early boot): the clock and the stack's address still differ.
        const auto seed = std::uint64_t(std::time(nullptr)) ^ std::uint64_t(reinterpret_cast<std::uintptr_t>(&random));
        for (std::size_t i = 0; i < kRandomLength; ++i)
            random[i] = static_cast<unsigned char>(seed >> (8 * i));
    }
    std::string text;
    // There are 62 characters once the terminating zero is left out: byte 200 gives 200 % 62 = 14,
    // the letter o.
    for (const unsigned char byte : random)
        text += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return text;
}

std::string partialPathFor(const std::string& target)
{
    // With the two dots, mark, random letters and suffix (2 + 6 + 6 + 8 = 22) the name has at most
    // 222 bytes, below the usual limit of 255. notes.txt becomes, say,
    // .notes.txt.kalvo-a1B2c3.partial. Staying in the target's folder keeps the later rename
    // within one file system.
    const std::string name = std::filesystem::path(target).filename().string().substr(0, kLongestKeptName);
    return (std::filesystem::path(folderOf(target))
        / ("." + name + "." + std::string(kMark) + randomText() + std::string(kSuffix)))
        .string();
}

// 0, or why `descriptor` could not be flushed to the disk. A file system that has nothing to flush
// for it (EINVAL) has nothing to fail.
int flush(int descriptor)
{
    return ::fsync(descriptor) == 0 || errno == EINVAL ? 0 : errno;
}

// The folder's entry made durable: a rename is only on the disk once its folder is. 0, or why not.
int syncFolder(const std::string& folder)
{
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    // The code is taken before the close, which may change errno.
    const int code = flush(descriptor);
    ::close(descriptor);
    return code;
}

// Every file and folder inside `folder` flushed to the disk, so that a rename of the folder never
// puts in place names whose data is not there yet. Empty, or what could not be flushed.
std::string syncFolderContents(const std::string& folder)
{
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::filesystem::file_status status = entry->symlink_status(error);
        if (error)
            break;
        // Links are not followed, so what they point to is not flushed. Pipes have to be skipped,
        // as opening one for reading would wait for a writer.
        if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status))
            continue;
        const std::string path = entry->path().string();
        // Reading rights are enough for fsync, but an entry that its owner may not read makes the
        // whole flush fail.
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const int code = descriptor < 0 ? errno : flush(descriptor);
        if (descriptor >= 0)
            ::close(descriptor);
        if (code != 0)
            return failure("Cannot write", path, code);
    }
    // Both a failed listing and a failed status end up here; either way part of the folder may not
    // have been visited.
    if (error)
        return failure("Cannot read", folder, error.value());
    return {};
}

// Returns 0 or an errno, EEXIST when something already stands at `to`, which is then left as it
// is. In the fallback both names exist for a moment, and it works for files only, since folders
// cannot be hard linked.
int renameKeeping(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: a new link fails where one exists.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

// One write may take less than it is given: if 4096 of 10000 bytes go through, the next round
// offers the other 5904. `code` is set only on failure.
bool writeAll(int descriptor, std::string_view bytes, int& code)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            code = errno;
            return false;
        }
        bytes.remove_prefix(std::size_t(written));
    }
    return true;
}

} // namespace

// Has to stay in step with partialPathFor, because the sweep deletes what this accepts. The name
// is read from its end, as the target's own part may contain dots or even the mark.
bool isPartialName(std::string_view name)
{
    const std::size_t tail = 1 + kMark.size() + kRandomLength + kSuffix.size();
    // The tail is 1 + 6 + 6 + 8 = 21 characters, so the shortest match has 23, as in
    // .a.kalvo-a1B2c3.partial. Checking the size first keeps the subtractions below from wrapping
    // around.
    if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(kSuffix))
        return false;
    const std::string_view random = name.substr(name.size() - kSuffix.size() - kRandomLength, kRandomLength);
    return name[name.size() - tail] == '.' && name.substr(name.size() - tail + 1, kMark.size()) == kMark
        && std::all_of(random.begin(), random.end(), [](char c) { return isRandomCharacter(c); });
}

// Resolves links in the last part of the path only; links among its parent folders are left to the
// kernel. The result is the first path that is not a link or does not exist.
Result<std::filesystem::path, std::string> followLinks(const std::string& path)
{
    // As many links as the kernel follows in one path before it calls it a loop.
    constexpr int kMostLinks = 40;
    std::string current = path;
    // This allows 41 rounds: a chain of 40 links still finds its file in the last one, while a
    // longer chain or a loop ends in ELOOP.
    for (int followed = 0; followed <= kMostLinks; ++followed) {
        struct stat status { };
        if (::lstat(current.c_str(), &status) != 0) {
            // Nothing there yet (a new file, or where a dangling link points): made there.
            if (errno == ENOENT)
                return std::filesystem::path(current);
            return failure("Cannot read", current, errno);
        }
        if (!S_ISLNK(status.st_mode))
            return std::filesystem::path(current);
        char text[4096];
        const ssize_t length = ::readlink(current.c_str(), text, sizeof text);
        if (length < 0)
            return failure("Cannot read", current, errno);
        // readlink cuts a long text without an error, so a full buffer counts as cut and 4095
        // bytes is the most accepted.
        if (std::size_t(length) >= sizeof text)
            return failure("Cannot read", current, ENAMETOOLONG);
        const std::string pointed(text, std::size_t(length));
        // A relative link starts from the folder that holds it: /a/b pointing to c/d gives /a/c/d.
        current = pointed.starts_with('/') ? pointed : (std::filesystem::path(folderOf(current)) / pointed).string();
    }
    return failure("Cannot write", path, ELOOP);
}

PartialEntry::PartialEntry(Kind kind, std::string target, std::string path, int descriptor)
    : m_kind(kind)
    , m_target(std::move(target))
    , m_path(std::move(path))
    , m_descriptor(descriptor)
{
}

PartialEntry::PartialEntry(PartialEntry&& other) noexcept
    : m_kind(other.m_kind)
    , m_target(std::move(other.m_target))
    , m_path(std::move(other.m_path))
    , m_descriptor(std::exchange(other.m_descriptor, -1))
{
}

PartialEntry& PartialEntry::operator=(PartialEntry&& other) noexcept
{
    if (this != &other) {
        // The entry held so far goes first; overwriting its descriptor would leak it and leave the
        // partial on the disk.
        discard();
        m_kind = other.m_kind;
        m_target = std::move(other.m_target);
        m_path = std::move(other.m_path);
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

PartialEntry::~PartialEntry()
{
    discard();
}

void PartialEntry::discard()
{
    // The descriptor decides, not the path: after commitUnderFreshName m_path names the finished
    // folder, and this check keeps the destructor from deleting it.
    if (m_descriptor < 0)
        return;
    if (m_kind == Kind::folder) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    } else {
        ::unlink(m_path.c_str());
    }
    // Closed only after the removal, so that no sweeper takes the lock while the entry is being
    // deleted.
    letGo();
}

void PartialEntry::letGo()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

Result<PartialFile, std::string> PartialFile::create(const std::string& target, unsigned mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = partialPathFor(target);
        // O_EXCL makes a taken name fail with EEXIST, even if a link stands there, and another
        // name is drawn. Any other error ends the attempts at once.
        const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (descriptor < 0) {
            if (errno == EEXIST)
                continue;
            return failure("Cannot write beside", target, errno);
        }
        ::flock(descriptor, LOCK_EX | LOCK_NB);
        return PartialFile(Kind::file, target, std::move(path), descriptor);
    }
    return failure("Cannot write beside", target, EEXIST);
}

FileResult PartialFile::write(std::string_view bytes)
{
    // Preset for the case without a descriptor, where writeAll does not run and cannot set it.
    int code = EBADF;
    if (m_descriptor < 0 || !writeAll(m_descriptor, bytes, code))
        return failure("Cannot write", m_target, code);
    return {};
}

FileResult PartialFile::commit(ExistingTarget existing)
{
    if (m_descriptor < 0)
        return failure("Cannot write", m_target, EBADF);
    struct stat current { };
    // A replaced regular file passes on its permission bits: over a file with 0600 the new one
    // gets 0600, whatever mode create was given.
    if (existing == ExistingTarget::replace && ::stat(m_target.c_str(), &current) == 0 && S_ISREG(current.st_mode))
        ::fchmod(m_descriptor, current.st_mode & 07777);
    // The data has to be on the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (::fsync(m_descriptor) != 0) {
        const int code = errno;
        discard();
        return failure("Cannot write", m_target, code);
    }
    // A link at the target is itself replaced, not the file it points to; followLinks gives the
    // path for the latter.
    const int code = existing == ExistingTarget::keep ? renameKeeping(m_path, m_target)
                                                      : (::rename(m_path.c_str(), m_target.c_str()) == 0 ? 0 : errno);
    if (code != 0) {
        discard();
        return failure("Cannot replace", m_target, code);
    }
    const int folderCode = syncFolder(folderOf(m_target));
    // Let go of only now: until the rename the lock keeps sweepers away.
    letGo();
    // The new file is in place, but might not be after a crash: said all the same.
    if (folderCode != 0)
        return failure("Cannot flush the folder of", m_target, folderCode);
    return {};
}

Result<PartialFolder, std::string> PartialFolder::create(const std::string& target)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = partialPathFor(target);
        // mkdir fails on any existing entry, so success means that this call made the folder.
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return failure("Cannot make a folder beside", target, errno);
        }
        // flock needs a descriptor, and the flags refuse a link or a file standing where the
        // folder was made.
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            const int code = errno;
            ::rmdir(path.c_str());
            return failure("Cannot make a folder beside", target, code);
        }
        ::flock(descriptor, LOCK_EX | LOCK_NB);
        return PartialFolder(Kind::folder, target, std::move(path), descriptor);
    }
    return failure("Cannot make a folder beside", target, EEXIST);
}

// Flushes what is inside first and then the folder itself, which the walk does not visit. A
// failure discards the partial, so nothing can be committed afterwards.
FileResult PartialFolder::flushContents()
{
    if (m_descriptor < 0)
        return failure("Cannot make", m_target, EBADF);
    std::string failed = syncFolderContents(m_path);
    if (failed.empty()) {
        if (const int code = flush(m_descriptor); code != 0)
            failed = failure("Cannot write", m_path, code);
    }
    if (failed.empty())
        return {};
    discard();
    return failed;
}

FileResult PartialFolder::commit()
{
    if (auto flushed = flushContents(); !flushed)
        return flushed;
    // A plain rename replaces an empty folder at the target, but fails if that folder has
    // contents; the partial is then discarded.
    if (::rename(m_path.c_str(), m_target.c_str()) != 0) {
        const int code = errno;
        discard();
        return failure("Cannot make", m_target, code);
    }
    const int code = syncFolder(folderOf(m_target));
    letGo();
    if (code != 0)
        return failure("Cannot flush the folder of", m_target, code);
    return {};
}

FileResult PartialFolder::commitUnderFreshName()
{
    if (auto flushed = flushContents(); !flushed)
        return flushed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For the target /srv/import this tries a name such as /srv/import-a1B2c3.
        std::string name = m_target + "-" + randomText();
        int code = 0;
        if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
            code = errno;
            // A file system without the flag: the name is taken by a folder of our own first,
            // which the rename then replaces.
            if ((code == EINVAL || code == ENOSYS) && ::mkdir(name.c_str(), 0700) == 0) {
                code = ::rename(m_path.c_str(), name.c_str()) == 0 ? 0 : errno;
                if (code != 0)
                    ::rmdir(name.c_str());
            } else if (code == EINVAL || code == ENOSYS) {
                // Here mkdir is what failed, so its errno replaces the rename's; an EEXIST then
                // leads to another name, just as a clash in renameat2 does.
                code = errno;
            }
        }
        if (code == EEXIST)
            continue;
        if (code != 0) {
            discard();
            return failure("Cannot make", name, code);
        }
        const int folderCode = syncFolder(folderOf(name));
        letGo();
        m_path = std::move(name);
        if (folderCode != 0)
            return failure("Cannot flush the folder of", m_path, folderCode);
        return {};
    }
    discard();
    return failure("Cannot make a folder beside", m_target, EEXIST);
}

// Hands over the descriptor without closing it, so the folder keeps its partial name and its lock
// for as long as the claim lives. This object no longer commits or removes it; once the claim is
// gone, a sweep may.
std::unique_ptr<FolderClaim> PartialFolder::keepWhileClaimed()
{
    return std::make_unique<FolderClaim>(std::exchange(m_descriptor, -1));
}

FolderClaim::~FolderClaim()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

FileResult writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode)
{
    auto made = PartialFile::create(path, mode);
    if (!made)
        return made.error();
    PartialFile& file = made.value();
    // On a failed write `made` still owns the partial and removes it on return, leaving the target
    // untouched.
    if (auto written = file.write(bytes); !written)
        return written;
    return file.commit();
}

// Both paths must be on one file system, since a rename does not copy. If anything fails up to the
// rename, `from` stays where it was.
FileResult moveIntoPlace(const std::string& from, const std::string& to, ExistingTarget existing)
{
    const int descriptor = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return failure("Cannot read", from, errno);
    const bool synced = ::fsync(descriptor) == 0;
    // Read before the close can change it; it only means something when the fsync failed.
    const int syncCode = errno;
    ::close(descriptor);
    if (!synced)
        return failure("Cannot write", from, syncCode);
    const int code = existing == ExistingTarget::keep ? renameKeeping(from, to)
                                                      : (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
    if (code != 0)
        return failure("Cannot move " + from + " to", to, code);
    if (const int folderCode = syncFolder(folderOf(to)); folderCode != 0)
        return failure("Cannot flush the folder of", to, folderCode);
    return {};
}

void reportToStandardError(const std::string& removed)
{
    const std::string line = "Removed " + removed + ", left by a writer that died\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void sweepPartials(const std::string& folder, const SweepReport& report)
{
    const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor < 0)
        return;
    // closedir also closes the descriptor it was given, so the listing gets a duplicate and the
    // original stays usable for the calls relative to the folder.
    DIR* listing = ::fdopendir(::dup(folderDescriptor));
    if (!listing) {
        ::close(folderDescriptor);
        return;
    }
    // A younger entry may not be locked by its maker yet. At time 1000 only entries last modified
    // at 990 or earlier are considered.
    const time_t settled = std::time(nullptr) - kGraceSeconds;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat status { };
        if (!isPartialName(name) || ::fstatat(folderDescriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
            || status.st_uid != ::geteuid() || status.st_mtime > settled)
            continue;
        const bool isFolder = S_ISDIR(status.st_mode);
        if (!isFolder && !S_ISREG(status.st_mode))
            continue;
        // The entry may have changed since its status was read: O_NOFOLLOW refuses a link, and
        // O_NONBLOCK keeps a pipe from blocking the sweep.
        const int descriptor = ::openat(folderDescriptor, name.c_str(),
            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
        if (descriptor < 0)
            continue;
        // Held: its maker is still at work.
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            const std::string path = (std::filesystem::path(folder) / name).string();
            std::error_code error;
            // The lock is held throughout the removal. A count of zero from remove_all means the
            // folder was already gone, which is not reported.
            const bool removed = isFolder ? std::filesystem::remove_all(path, error) > 0 && !error
                                          : ::unlinkat(folderDescriptor, name.c_str(), 0) == 0;
            if (removed && report)
                report(path);
        }
        ::close(descriptor);
    }
    ::closedir(listing);
    ::close(folderDescriptor);
}

} // namespace platform
