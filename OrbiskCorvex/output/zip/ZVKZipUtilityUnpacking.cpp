// Unpacking: the archive is hostile until its whole table has passed the checks.
#include "OrbiskCorvex/output/work/_ZVKWorkerPool.h"
#include "ZVKZipUtility.h"
#include "_ZVKEntryNames.h"
#include "_ZVKZipSupport.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

namespace {

// Upper bound on one read, and so on how much is written between two cancel queries or progress
// calls.
constexpr std::size_t kChunkSize = 524288;
constexpr zip_int64_t kMaximumEntries = 10000;

// Tells whether an entry is anything but a plain file, going by the system that its attributes
// were recorded for. Attributes that cannot be read count as refused.
bool isRefusedType(zip_t* archive, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return true;
    if (system == ZIP_OPSYS_UNIX) {
        // Unix keeps the file mode in the upper 16 bits. A symlink with mode 0120777 leaves
        // 0120000 after the mask and is refused; a type of 0 means that only permissions were
        // recorded, which is accepted.
        const mode_t type = (attributes >> 16) & S_IFMT;
        return type != 0 && type != S_IFREG;
    }
    // MS-DOS attributes: the directory bit.
    return (attributes & 0x10) != 0;
}

// An entry that passed every rule: the index is what opens it later, the name is the one stored in
// the archive rather than its normalized form, and the size is the declared one, which unpacking
// enforces as a bound.
struct CheckedEntry {
    zip_uint64_t index = 0;
    std::string name;
    std::uint64_t size = 0;
};

// Tests before adding, since unsigned overflow wraps silently. With a = 2^64 - 10 and b = 20, a is
// above 2^64 - 21, so the result is the maximum instead of 10.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The whole table, or nothing when any entry breaks a rule. Each entry takes at least its local
// header (30 bytes), its data, and its directory record (46 bytes and the name), and the directory
// ends in a 22-byte record: entries that need more than the archive holds can only be there by
// sharing bytes (many directory records on one local header), which writes the same data many
// times over.
std::optional<std::vector<CheckedEntry>> checkedTable(zip_t* archive, std::uint64_t archiveSize)
{
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // An archive without entries passes and yields an empty table, which callers must tell apart
    // from nullopt.
    if (count < 0 || count > kMaximumEntries)
        return std::nullopt;
    std::vector<CheckedEntry> entries;
    std::set<std::string> seen;
    std::uint64_t occupied = 22;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0)
            return std::nullopt;
        const zip_uint64_t needed
            = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        // Raw bytes: a name without the UTF-8 flag is not re-encoded from CP437 into something
        // that passes the checks.
        const char* rawName = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        // A field of stat means something only when its bit in valid is set, so this comes before
        // the reads of method, encryption and sizes below.
        if ((stat.valid & needed) != needed || !rawName)
            return std::nullopt;
        if (stat.encryption_method != ZIP_EM_NONE)
            return std::nullopt;
        if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
            return std::nullopt;
        const std::string name = rawName;
        if (!_ZVKEntryNames::isSafeEntryName(name) || isRefusedType(archive, static_cast<zip_uint64_t>(i)))
            return std::nullopt;
        // Compared in normalized form, so two spellings of one name count as a duplicate even
        // though their bytes differ.
        if (!seen.insert(_ZVKEntryNames::normalized(name)).second)
            return std::nullopt;
        entries.push_back({ static_cast<zip_uint64_t>(i), name, stat.size });
        // A stored "a.txt" of 10 bytes adds 10 + 76 + 5 = 91 to the initial 22, so an archive
        // under 113 bytes cannot hold it. The sum saturates because comp_size is itself only a
        // claim.
        occupied = saturatingSum(occupied, saturatingSum(stat.comp_size, 30 + 46 + name.size()));
        if (occupied > archiveSize)
            return std::nullopt;
    }
    return entries;
}

// Free space open to unprivileged users. A failed query gives 0, which makes the caller refuse any
// archive that has entries.
std::uint64_t availableBytes(const std::string& folder)
{
    struct statvfs info;
    if (::statvfs(folder.c_str(), &info) != 0)
        return 0;
    const std::uint64_t blocks = info.f_bavail;
    const std::uint64_t size = info.f_frsize;
    // The size check keeps the division from dividing by zero; a product too large for 64 bits
    // becomes the maximum.
    return size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size
        ? std::numeric_limits<std::uint64_t>::max()
        : blocks * size;
}

// A file that cannot be examined counts as 0 bytes, so the first entry of its table already
// exceeds the archive size and is refused.
std::uint64_t fileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && info.st_size > 0 ? std::uint64_t(info.st_size) : 0;
}

// A file being unpacked: removed again unless it was written whole.
class CreatedEntry {
public:
    CreatedEntry(int folder, std::string name)
        : m_folder(folder)
        , m_name(std::move(name))
    {
    }
    // Removes by folder descriptor, so that descriptor must still be open here. In the unpacking
    // loop it is, because it is declared before this object and therefore destroyed after it.
    ~CreatedEntry()
    {
        if (!m_kept)
            ::unlinkat(m_folder, m_name.c_str(), 0);
    }
    CreatedEntry(const CreatedEntry&) = delete;
    CreatedEntry& operator=(const CreatedEntry&) = delete;
    void keep() { m_kept = true; }

private:
    int m_folder;
    std::string m_name;
    bool m_kept = false;
};

using Code = ZVKZipUtility::ErrorCode;

} // namespace

// Gives nullopt both when the archive cannot be opened and when its table is refused. The names
// are copied out before the archive is discarded.
std::optional<std::vector<std::string>> ZVKZipUtility::checkedEntryNames(const std::string& path)
{
    int openError = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &openError);
    if (!archive)
        return std::nullopt;
    std::optional<std::vector<std::string>> names;
    if (const auto table = checkedTable(archive, fileSize(path))) {
        names.emplace();
        for (const CheckedEntry& entry : *table)
            names->push_back(entry.name);
    }
    zip_discard(archive);
    return names;
}

std::optional<std::vector<std::string>> ZVKZipUtility::checkedEntryNamesOfData(const void* data, std::size_t size)
{
    zip_error_t error;
    zip_error_init(&error);
    // With 0 as the third argument libzip does not take over the buffer, so data must stay valid
    // until the archive is discarded below.
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        // An archive that opened owns its source; after a failed open the source still belongs to
        // this function.
        if (source)
            zip_source_free(source);
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> names;
    if (const auto table = checkedTable(archive, size)) {
        names.emplace();
        for (const CheckedEntry& entry : *table)
            names->push_back(entry.name);
    }
    zip_discard(archive);
    return names;
}

ZVKErrorRef ZVKZipUtility::unpackSynchronously(const std::string& path, const std::string& destination,
    const DestinationPathHandler& dstFilePathHandler, const ProgressHandler& progressHandler,
    const ShouldCancelHandler& shouldCancelHandler)
{
    return unpackSynchronously(path, destination, dstFilePathHandler, progressHandler, shouldCancelHandler, {});
}

ZVKErrorRef ZVKZipUtility::unpackSynchronously(const std::string& path, const std::string& destination,
    const DestinationPathHandler& dstFilePathHandler, const ProgressHandler& progressHandler,
    const ShouldCancelHandler& shouldCancelHandler, const UnpackLimits& limits)
{
    if (destination.empty() && !dstFilePathHandler)
        return errorWithCode(Code::NoDestination);
    if (::access(path.c_str(), R_OK) != 0)
        return errorWithCode(Code::CannotRead);
    if (_ZVKZipAsksToCancel(shouldCancelHandler))
        return errorWithCode(Code::Canceled);

    int openError = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &openError);
    if (!archive)
        return errorWithCode(Code::CannotFinish);
    // Discards the archive on every return below. Being declared outside the loop, it outlives
    // each entry opened from it.
    const std::unique_ptr<zip_t, void (*)(zip_t*)> closer(archive, zip_discard);
    const auto table = checkedTable(archive, fileSize(path));
    if (!table)
        return errorWithCode(Code::WrongStructure);

    // Declared sizes may be chosen to wrap a plain sum past 2^64 into a small one.
    std::uint64_t total = 0;
    for (const CheckedEntry& entry : *table)
        total = saturatingSum(total, entry.size);
    if (!table->empty()) {
        std::string spaceFolder = destination;
        // Without a destination, the folder of the first entry's target stands for the space of
        // all of them. The handler is asked for that name again in the loop, so it should give the
        // same answer twice.
        if (spaceFolder.empty())
            spaceFolder = std::filesystem::path(dstFilePathHandler(table->front().name)).parent_path().string();
        const std::uint64_t available
            = limits.availableBytes.value_or(availableBytes(spaceFolder.empty() ? "." : spaceFolder));
        // The space must exceed the total while the limit may equal it: 100 declared bytes need
        // 101 available, but a maximumBytes of 100 is enough. A saturated total fails whatever the
        // space, as nothing exceeds it.
        if (available <= total || total > limits.maximumBytes)
            return errorWithCode(Code::NotEnoughSpace);
    }
    // Never zero, so the progress fraction always has a valid divisor.
    const std::uint64_t divisor = total <= 1 ? 1 : total;
    std::uint64_t written = 0;

    _ZVKFileDescriptor destinationFolder;
    // Opened once, so all entries land in this same folder even if its path is renamed or replaced
    // meanwhile. A failed open leaves -1, which the loop catches.
    if (!destination.empty())
        destinationFolder.reset(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::unique_ptr<char[]> chunk;
    for (const CheckedEntry& entry : *table) {
        if (_ZVKZipAsksToCancel(shouldCancelHandler))
            return errorWithCode(Code::Canceled);
        // Files are created fresh inside the folder, never through a link and never over an
        // existing file.
        _ZVKFileDescriptor callbackFolder;
        int folder = destinationFolder.get();
        std::string fileName = entry.name;
        if (destination.empty()) {
            const std::filesystem::path target = dstFilePathHandler(entry.name);
            // A target such as "dir/" has a folder but no file name, so nothing could be created
            // for it.
            if (target.empty() || target.filename().empty())
                return errorWithCode(Code::NoDestination);
            // A bare "a.txt" has no parent path and goes to the current directory.
            const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
            callbackFolder.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            folder = callbackFolder.get();
            fileName = target.filename().string();
        }
        if (folder < 0)
            return errorWithCode(Code::NotEnoughSpace);
        _ZVKFileDescriptor out(
            ::openat(folder, fileName.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
        if (!out.valid())
            return errorWithCode(Code::NotEnoughSpace);
        // Built only after openat succeeded. Any earlier, a refusal because the name already
        // exists would end with the destructor deleting that existing file.
        CreatedEntry created(folder, fileName);
        zip_file_t* in = zip_fopen_index(archive, entry.index, 0);
        if (!in)
            return errorWithCode(Code::CannotFinish);
        const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> inCloser(in, zip_fclose);
        // Allocated for the first entry and reused for the later ones.
        if (!chunk)
            chunk = std::make_unique<char[]>(kChunkSize);
        std::uint64_t entryWritten = 0;
        for (;;) {
            const zip_int64_t got = zip_fread(in, chunk.get(), kChunkSize);
            if (got < 0)
                return errorWithCode(Code::CannotFinish);
            if (got == 0)
                break;
            // An entry that outgrows the size it declared is a bomb or a lie, and so is a run that
            // outgrows the total that was checked: stop writing.
            if (entryWritten + std::uint64_t(got) > entry.size || written + std::uint64_t(got) > total)
                return errorWithCode(Code::WrongStructure);
            // Asked for each chunk as well as each entry, so a large entry can be stopped midway;
            // the partial file is then removed.
            if (_ZVKZipAsksToCancel(shouldCancelHandler))
                return errorWithCode(Code::Canceled);
            // write may take fewer bytes than offered, so it continues from where the last call
            // stopped. The chunk counts as written only when all of it is out.
            for (zip_int64_t done = 0; done < got;) {
                const ssize_t n = ::write(out.get(), chunk.get() + done, std::size_t(got - done));
                if (n <= 0)
                    return errorWithCode(Code::NotEnoughSpace);
                done += n;
            }
            entryWritten += std::uint64_t(got);
            written += std::uint64_t(got);
            if (progressHandler)
                progressHandler(_ZVKZipFraction(written, divisor));
        }
        // Reached only at the end of the entry's data. Every earlier return drops this file, while
        // entries finished before it stay in place.
        created.keep();
    }
    return nullptr;
}

void ZVKZipUtility::unzipFileAtPath(const std::string& path, const std::string& destination,
    ProgressHandler progressHandler, CompletionHandler completionHandler, ShouldCancelHandler shouldCancelHandler)
{
    // The job copies the paths and handlers, so it does not depend on the caller's arguments
    // staying alive.
    _ZVKWorkerPool::post([=] {
        ZVKErrorRef error = unpackSynchronously(path, destination, nullptr, progressHandler, shouldCancelHandler);
        if (completionHandler)
            completionHandler(destination, std::move(error));
    });
}

void ZVKZipUtility::unzipFileAtPath(const std::string& path, DestinationPathHandler dstFilePathHandler,
    CurrentResourceHandler, ProgressHandler progressHandler, CompletionHandler completionHandler,
    ShouldCancelHandler shouldCancelHandler)
{
    // The empty destination is what makes unpacking ask the handler for each target. With no
    // single folder to report, completion gets nullopt as its path.
    _ZVKWorkerPool::post([=] {
        ZVKErrorRef error = unpackSynchronously(path, {}, dstFilePathHandler, progressHandler, shouldCancelHandler);
        if (completionHandler)
            completionHandler(std::nullopt, std::move(error));
    });
}
