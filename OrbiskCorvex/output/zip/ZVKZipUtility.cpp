/*
 * Packs files into a zip archive of uncompressed entries and lists the names in an existing one.
 * Packing checks the names, registers a callback source for each regular file, and lets libzip
 * pull the bytes through those callbacks when the archive is closed. Progress and cancellation
 * therefore happen mostly inside that close, through a run record shared by all sources. The
 * result is built in a folder of its own and moved to its destination only after the close
 * succeeds. The asynchronous entry points post this same work to the shared worker pool.
 */
#include "ZVKZipUtility.h"

#include "OrbiskCorvex/output/work/_ZVKWorkerPool.h"
#include "_ZVKEntryNames.h"
#include "_ZVKZipSupport.h"
#include "platform/core/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

const char kZVKZipUtilityErrorDomain[] = "ZVKZipUtilityErrorDomain";

namespace {

constexpr std::size_t kChunkSize = 524288;

// One packed file, read by libzip when the archive is closed: it reports the progress of the
// whole run and asks the cancel query once per 512 KiB chunk.
struct PackingRun {
    // Both pointers refer to the handlers passed to packSynchronously, and the record lives on
    // that function's stack. Every source points to it, so the archive must be closed or discarded
    // before that function returns.
    const ZVKZipUtility::ProgressHandler* progress = nullptr;
    const ZVKZipUtility::ShouldCancelHandler* shouldCancel = nullptr;
    std::uint64_t written = 0;
    std::uint64_t divisor = 1;
    bool cancelled = false;
};

// The state of one libzip source. `copied` is how far the file has been read, while `chunkOffset`
// is how much of the current chunk has been handed over. Once zip_source_function succeeds, libzip
// owns the object and ends it with ZIP_SOURCE_FREE.
struct PackedFile {
    PackingRun* run = nullptr;
    _ZVKFileDescriptor fd;
    std::uint64_t size = 0;
    std::uint64_t copied = 0;
    time_t modified = 0;
    std::unique_ptr<char[]> chunk;
    std::size_t chunkLength = 0;
    std::size_t chunkOffset = 0;
    zip_error_t error {};
};

// Returns -1, the callback's failure result, so a command can return this call directly. libzip
// fetches the stored error afterwards with ZIP_SOURCE_ERROR.
zip_int64_t fail(PackedFile* file, int code)
{
    zip_error_set(&file->error, code, code == ZIP_ER_READ ? errno : 0);
    return -1;
}

zip_int64_t packedFileCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* file = static_cast<PackedFile*>(state);
    switch (command) {
    case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seeking is not offered, so libzip reads the source from front to
        // back.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_OPEN:
        if (_ZVKZipAsksToCancel(*file->run->shouldCancel)) {
            file->run->cancelled = true;
            return fail(file, ZIP_ER_CANCELLED);
        }
        // Starting again from zero makes a reopened source deliver the file from its first byte.
        file->copied = 0;
        file->chunkLength = file->chunkOffset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // A new chunk is read only when the last one is used up. A file of 1,000,000 bytes takes
        // one read of 524,288 and one of 475,712, provided that pread returns all it is asked for.
        // Bytes added to the file after its size was taken are not read.
        if (file->chunkOffset == file->chunkLength) {
            if (file->copied >= file->size)
                return 0;
            if (_ZVKZipAsksToCancel(*file->run->shouldCancel)) {
                file->run->cancelled = true;
                return fail(file, ZIP_ER_CANCELLED);
            }
            if (!file->chunk)
                file->chunk = std::make_unique<char[]>(kChunkSize);
            const std::size_t wanted
                = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, file->size - file->copied));
            const ssize_t got = ::pread(file->fd.get(), file->chunk.get(), wanted, static_cast<off_t>(file->copied));
            // A file that shrank while being packed would give an entry shorter than announced.
            if (got <= 0)
                return fail(file, ZIP_ER_READ);
            file->chunkLength = static_cast<std::size_t>(got);
            file->chunkOffset = 0;
            file->copied += static_cast<std::uint64_t>(got);
            file->run->written += static_cast<std::uint64_t>(got);
            if (*file->run->progress)
                (*file->run->progress)(_ZVKZipFraction(file->run->written, file->run->divisor));
        }
        // libzip may ask for less than a chunk holds, so the rest waits for later calls; requests
        // of 8,192 bytes would be served 64 times from one full chunk.
        const std::size_t n = std::min<std::size_t>(length, file->chunkLength - file->chunkOffset);
        std::memcpy(data, file->chunk.get() + file->chunkOffset, n);
        file->chunkOffset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        // The buffer exists only from the first read to the close, so sources waiting for their
        // turn hold none.
        file->chunk.reset();
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = file->size;
        stat->mtime = file->modified;
        // The valid bits tell libzip which fields were filled in; the others are ignored.
        stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&file->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&file->error);
        delete file;
        return 0;
    default:
        return fail(file, ZIP_ER_OPNOTSUPP);
    }
}

// libzip writes no archive without entries (and removes one that is there): the empty archive
// is its end record alone, written beside and renamed into place.
bool writeEmptyArchive(const std::string& path)
{
    // The initialiser gives four bytes and the language zeroes the other 18. The length is passed
    // explicitly because a zero byte would otherwise end the text.
    static const char endRecord[22] = { 'P', 'K', 5, 6 };
    return platform::writeFileAtomically(path, std::string_view(endRecord, sizeof endRecord)).ok();
}

using Code = ZVKZipUtility::ErrorCode;

} // namespace

ZVKErrorRef ZVKZipUtility::errorWithCode(std::int64_t code)
{
    static const char* const texts[] = { "Undefined error", "Wrong project file structure",
        "Not enough memory to unzip", "Impossible to finish zipping", "Impossible to read the file.",
        "The destination directory is not specified.", "Canceled" };
    // The texts are indexed by ErrorCode, so a new code needs its text at the same position and a
    // higher bound here. A code outside 0 to 6 keeps its number but gets an empty text.
    const std::string text = code >= 0 && code <= 6 ? texts[code] : "";
    ZVKDictionary userInfo;
    userInfo.set("NSLocalizedDescriptionKey", ZVKValue(text));
    return std::make_shared<ZVKError>(kZVKZipUtilityErrorDomain, code, text, std::move(userInfo));
}

ZVKErrorRef ZVKZipUtility::packSynchronously(const ResourcesMap& resourcesMap, const std::string& zipFilePath,
    const ProgressHandler& progressHandler, const ShouldCancelHandler& shouldCancelHandler)
{
    if (zipFilePath.empty())
        return errorWithCode(Code::NoDestination);
    std::set<std::string> names;
    for (const auto& [source, name] : resourcesMap) {
        // Names are compared in normalized form, so two spellings that normalize alike count as a
        // repeat. The whole map is checked before the disk is touched.
        if (!_ZVKEntryNames::isSafeEntryName(name) || !names.insert(_ZVKEntryNames::normalized(name)).second)
            return errorWithCode(Code::WrongStructure);
    }

    PackingRun run;
    run.progress = &progressHandler;
    run.shouldCancel = &shouldCancelHandler;
    std::uint64_t total = 0;
    for (const auto& [source, name] : resourcesMap) {
        struct stat info;
        const std::uint64_t size = ::stat(source.c_str(), &info) == 0
            ? std::uint64_t(info.st_size)
            : std::uint64_t(std::numeric_limits<std::int64_t>::max());
        // The sum stops at the largest value instead of wrapping round. Two sources that cannot be
        // examined add up to 2^64 - 2, and a third would overflow.
        total = total > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
    }
    // Never zero, so the progress fraction can be computed even when all files are empty.
    run.divisor = total <= 1 ? 1 : total;

    // The archive is made in a private folder beside its place, with the temporary files libzip
    // makes itself, and moved into place whole: what a run that died left there goes first.
    platform::sweepPartials(std::filesystem::path(zipFilePath).parent_path().string());
    auto workspace = platform::PartialFolder::create(zipFilePath);
    if (!workspace)
        return errorWithCode(Code::CannotFinish);
    // This path lies inside the workspace, which must therefore stay in scope until the archive
    // has been moved out.
    const std::string made
        = (std::filesystem::path(workspace.value().path()) / std::filesystem::path(zipFilePath).filename()).string();
    int openError = 0;
    zip_t* archive = zip_open(made.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (!archive)
        return errorWithCode(Code::CannotFinish);
    zip_int64_t added = 0;
    for (const auto& [source, name] : resourcesMap) {
        if (_ZVKZipAsksToCancel(shouldCancelHandler)) {
            zip_discard(archive);
            return errorWithCode(Code::Canceled);
        }
        // Missing sources, folders and anything else that is not a plain file are left out.
        struct stat info;
        if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        auto* file = new PackedFile;
        file->run = &run;
        zip_error_init(&file->error);
        // Without O_NONBLOCK, a path that became a pipe since the check above would block the open
        // until a writer came. The second check looks at what was really opened, and the announced
        // size and time come from there. The descriptor is kept for reading during zip_close, so
        // renaming the file meanwhile does no harm.
        file->fd.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat opened;
        if (!file->fd.valid() || ::fstat(file->fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            zip_error_fini(&file->error);
            delete file;
            zip_discard(archive);
            return errorWithCode(Code::WrongStructure);
        }
        file->size = std::uint64_t(opened.st_size);
        file->modified = opened.st_mtime;
        zip_source_t* entrySource = zip_source_function(archive, packedFileCallback, file);
        // No source took ownership, so the file object is released by hand. After this point only
        // libzip may delete it.
        if (!entrySource) {
            zip_error_fini(&file->error);
            delete file;
            zip_discard(archive);
            return errorWithCode(Code::CannotFinish);
        }
        const zip_int64_t index = zip_file_add(archive, name.c_str(), entrySource, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A source belongs to the archive only once it has been added. Freeing it here also
            // deletes the file object through the callback.
            zip_source_free(entrySource);
            zip_discard(archive);
            return errorWithCode(Code::CannotFinish);
        }
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
        // The upper 16 bits hold the Unix mode: a regular file with 0644 gives 0x81A40000. Each
        // entry gets this mode whatever the source's own permissions are.
        zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16);
        ++added;
    }
    if (added == 0) {
        // The empty archive is written straight to its destination, since that write already
        // replaces the file atomically.
        zip_discard(archive);
        return writeEmptyArchive(zipFilePath) ? nullptr : errorWithCode(Code::CannotFinish);
    }
    // The files are read here, with the callbacks running on this thread. A failed close leaves
    // the archive open, hence the discard, and the flag in the run record tells a cancellation
    // from other failures.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return errorWithCode(run.cancelled ? Code::Canceled : Code::CannotFinish);
    }
    return platform::moveIntoPlace(made, zipFilePath) ? nullptr : errorWithCode(Code::CannotFinish);
}

std::optional<std::vector<std::string>> ZVKZipUtility::storedEntryNames(const std::string& path)
{
    int openError = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &openError);
    if (!archive)
        return std::nullopt;
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        // A missing name becomes an empty string, so positions in the result still match entry
        // indexes. The copy is needed because libzip's pointer ends with the archive.
        names.push_back(name ? name : "");
    }
    zip_discard(archive);
    return names;
}

void ZVKZipUtility::zipResources(const std::vector<std::string>& resources, const std::string& zipFilePath,
    ProgressHandler progressHandler, CompletionHandler completionHandler, ShouldCancelHandler shouldCancelHandler)
{
    ResourcesMap map;
    // Folders are dropped from the names, so "/a/x.png" and "/b/x.png" both become "x.png" and the
    // run fails with WrongStructure.
    for (const std::string& resource : resources)
        map.emplace_back(resource, std::filesystem::path(resource).filename().string());
    zipResourcesMap(
        map, zipFilePath, std::move(progressHandler), std::move(completionHandler), std::move(shouldCancelHandler));
}

void ZVKZipUtility::zipResourcesMap(const ResourcesMap& resourcesMap, const std::string& zipFilePath,
    ProgressHandler progressHandler, CompletionHandler completionHandler, ShouldCancelHandler shouldCancelHandler)
{
    // Capturing by value copies the map, path and handlers, since the caller's references may be
    // gone when the work starts. Successive posts alternate between two threads, so callbacks of
    // two runs can overlap. The completion receives the archive path on failure too; a null error
    // means success.
    _ZVKWorkerPool::post([=] {
        ZVKErrorRef error = packSynchronously(resourcesMap, zipFilePath, progressHandler, shouldCancelHandler);
        if (completionHandler)
            completionHandler(zipFilePath, std::move(error));
    });
}
