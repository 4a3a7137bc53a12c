#pragma once

#include "platform/core/Result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Files and folders that matter are made beside their place and renamed into it only when whole:
// a crash, a full disk or any failed step leaves what was there before. While one is being made
// it has a hidden name ending in ".partial" and its maker holds a
// lock on it (flock, which the kernel lets go of when the maker dies), so sweepPartials can tell
// what a crashed maker left from what a running one is making. The name carries this program's
// mark (".video.mp4.kalvo-x7Qa2k.partial"), so a sweep never takes another program's file. A maker sweeps its folder
// when it starts using it. Qt-free: the media libraries use it too.
namespace platform {

// Success, or what could not be done, with the path and the system's reason, for a log.
using FileResult = Result<void, std::string>;

// Whether a commit may replace a file already at the target.
enum class ExistingTarget { replace, keep };

// What partial files and folders share: the target, the partial's own path and the descriptor
// that holds the lock. Moved, never copied; removed when it goes unless it was committed.
class PartialEntry {
public:
    PartialEntry(PartialEntry&& other) noexcept;
    PartialEntry& operator=(PartialEntry&& other) noexcept;
    PartialEntry(const PartialEntry&) = delete;
    PartialEntry& operator=(const PartialEntry&) = delete;
    ~PartialEntry();

    const std::string& path() const { return m_path; }
    const std::string& target() const { return m_target; }

protected:
    enum class Kind { file, folder };
    PartialEntry(Kind kind, std::string target, std::string path, int descriptor);
    // Removes the partial (a folder with everything in it) and lets go of its lock.
    void discard();
    // Done with: it has its place, or is left to be swept; the lock goes, nothing is removed.
    void letGo();

    Kind m_kind;
    std::string m_target;
    std::string m_path;
    int m_descriptor = -1;
};

// A file being made beside `target`. Write it through descriptor(), or hand path() to a writer
// that opens files by name (FFmpeg); the lock stays with this object either way.
class PartialFile : public PartialEntry {
public:
    // A new file in the target's folder, open for writing and locked. A new target gets `mode`
    // less the umask; an existing one keeps its own mode.
    static Result<PartialFile, std::string> create(const std::string& target, unsigned mode = 0666);

    int descriptor() const { return m_descriptor; }
    // Appends all of `bytes` (short writes and interruptions retried).
    FileResult write(std::string_view bytes);
    // Flushes the file to the disk and renames it over the target; then the folder's entry is
    // flushed too. On failure the target is as it was and the partial file is gone, except when
    // only that last flush failed: the new file is in place then, but may not outlive a crash.
    FileResult commit(ExistingTarget existing = ExistingTarget::replace);

private:
    using PartialEntry::PartialEntry;
};

// The lock on a partial folder, held for as long as this object lives. Nothing is removed when it
// goes: the folder is then a leftover like any other, for the next sweep of its folder.
class FolderClaim {
public:
    explicit FolderClaim(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    ~FolderClaim();

private:
    int m_descriptor;
};

// A private folder (0700) being filled beside `target`: an archive's unpacked copy, a document
// being laid out, or a workspace for a writer that makes temporary files of its own (libzip).
class PartialFolder : public PartialEntry {
public:
    static Result<PartialFolder, std::string> create(const std::string& target);

    // Flushes everything in the folder to the disk and renames it to its target, which must not
    // exist (an empty folder there is replaced). Fails as PartialFile::commit does.
    FileResult commit();
    // Renames the folder to a new name of its own beside the target: the target's followed by "-"
    // and six random letters and digits, as mkdtemp would make; path() is then that name.
    FileResult commitUnderFreshName();
    // Keeps the folder, under its partial name, for as long as the returned claim lives: a
    // temporary copy that is used until its user is done with it or dies.
    std::unique_ptr<FolderClaim> keepWhileClaimed();

private:
    using PartialEntry::PartialEntry;
    // Before a rename: on failure the folder is removed.
    FileResult flushContents();
};

// `bytes` as the whole new content of `path`, through a PartialFile.
FileResult writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0666);

// Flushes the whole file at `from` to the disk and renames it to `to` in the same folder or file
// system; with ExistingTarget::keep an existing `to` makes it fail (EEXIST) instead.
FileResult moveIntoPlace(
    const std::string& from, const std::string& to, ExistingTarget existing = ExistingTarget::replace);

// Told the path of each entry a sweep removed.
using SweepReport = std::function<void(const std::string& removed)>;
// One line on the standard error.
void reportToStandardError(const std::string& removed);

// Removes the partial files and folders in `folder` that no running maker holds: what makers
// that died left. Entries changed in the last few seconds stay (a maker may not have locked its
// new entry yet), and so does anything of another user's, and any name without this program's
// mark (another program's, or one of this program's versions before the mark: removed by hand).
void sweepPartials(const std::string& folder, const SweepReport& report = reportToStandardError);

// True for a name this module gives partial files and folders.
bool isPartialName(std::string_view name);

// The file `path` names with the links on its way followed (the last name's: the folders' links
// the system follows): where a write through the link must go. A name with nothing there is its
// own answer, and so is where a dangling link points. A loop of links fails (ELOOP).
Result<std::filesystem::path, std::string> followLinks(const std::string& path);

} // namespace platform
