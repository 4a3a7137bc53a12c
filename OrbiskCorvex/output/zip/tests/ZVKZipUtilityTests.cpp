/*
 * Packs and unpacks real archives in a temporary folder and checks the error code, the progress
 * and the files left on disk. Archives that an ordinary writer would not make come from a Python
 * script embedded here, so python3 must be on the path. The fixture gives each test its own root
 * folder, and a probe turns the asynchronous calls into an outcome that the test can wait for.
 * Error codes are compared as plain numbers, with -1 for success. Many tests also look at what is
 * in the destination, since a refusal must not leave partial files.
 */
#include "OrbiskCorvex/output/zip/ZVKZipUtility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Hostile and lying archives are made the way an attacker would: by python's zipfile, with
// attributes and header fields set by hand.
const char kArchiveMaker[] = R"PY(
import struct, sys, unicodedata, zipfile, zlib
kind, path = sys.argv[1], sys.argv[2]

# Archives no zip writer makes, byte by byte: declared sizes past 2^32 (zip64), directory
# records that share a local header, data that is not where its record says.
def deflated(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()

def local(name, method, data, size):
    n = name.encode()
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, method, 0, 0x21, zlib.crc32(data) if method == 0 else 0,
                       len(data), min(size, 0xFFFFFFFF), len(n), 0) + n + data

def write_raw(blobs, directory, comment=b""):
    central = b""
    for name, method, crc, packed_size, size, offset in directory:
        n, extra = name.encode(), b""
        if size >= 0xFFFFFFFF:
            extra, size = struct.pack("<HHQ", 1, 8, size), 0xFFFFFFFF
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45, 0, method, 0, 0x21, crc, packed_size,
                               size, len(n), len(extra), 0, 0, 0, 0o100644 << 16, offset) + n + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(directory), len(directory), len(central), len(blobs),
                      len(comment))
    open(path, "wb").write(blobs + central + end + comment)

if kind == "wrapping":
    # Two entries declare just under 2^63 bytes each and a third 64: the sum wraps to 32.
    zeros = b"\0" * (4 << 20)
    packed, small = deflated(zeros), b"s" * 64
    a = local("a.bin", 8, packed, 0x7FFFFFFFFFFFFFF0)
    b = local("b.bin", 8, packed, 0x7FFFFFFFFFFFFFF0)
    write_raw(a + b + local("c.txt", 0, small, 64),
              [("a.bin", 8, zlib.crc32(zeros), len(packed), 0x7FFFFFFFFFFFFFF0, 0),
               ("b.bin", 8, zlib.crc32(zeros), len(packed), 0x7FFFFFFFFFFFFFF0, len(a)),
               ("c.txt", 0, zlib.crc32(small), 64, 64, len(a) + len(b))])
    sys.exit(0)
if kind == "overlapping":
    # Sixty-four directory records on one local header: 16 MiB out of a few KiB.
    zeros = b"\0" * 262144
    packed = deflated(zeros)
    write_raw(local("k.bin", 8, packed, len(zeros)),
              [("f%02d.bin" % i, 8, zlib.crc32(zeros), len(packed), len(zeros), 0) for i in range(64)])
    sys.exit(0)
if kind == "far":
    # The second entry's data lies past the end; the comment makes room for what it declares.
    fine = b"fine"
    write_raw(local("ok.txt", 0, fine, 4),
              [("ok.txt", 0, zlib.crc32(fine), 4, 4, 0), ("far.bin", 0, zlib.crc32(b"hello"), 5, 5, 1000000)],
              b"c" * 300)
    sys.exit(0)

def entry(name, data=b"x", mode=None, method=zipfile.ZIP_STORED):
    info = zipfile.ZipInfo(name)
    info.compress_type = method
    if mode is not None:
        info.create_system = 3
        info.external_attr = mode << 16
    return info, data

entries = {
    "plain": [entry("a.txt", b"first"), entry("b.bin", b"second" * 10)],
    "symlink": [entry("ok.txt"), entry("link", b"/etc/passwd", 0o120777)],
    "device": [entry("ok.txt"), entry("dev", b"", 0o020644)],
    "directory": [entry("ok.txt"), entry("folder/", b"", 0o040755)],
    "parent": [entry("ok.txt"), entry("../escaped.txt")],
    "absolute": [entry("ok.txt"), entry("/tmp/absolute.txt")],
    "backslash": [entry("ok.txt"), entry("..\\escaped.txt")],
    "subfolder": [entry("ok.txt"), entry("sub/inner.txt")],
    "control": [entry("ok.txt"), entry("bad\x01name")],
    "long": [entry("ok.txt"), entry("n" * 256)],
    "nfd": [entry(unicodedata.normalize("NFC", "caf\u00e9.txt"), b"one"),
            entry(unicodedata.normalize("NFD", "caf\u00e9.txt"), b"two")],
    "many": [entry("f%05d" % i, b"") for i in range(10001)],
    "bzip2": [entry("ok.txt"), entry("packed.txt", b"y" * 100, method=zipfile.ZIP_BZIP2)],
    "smaller": [entry("ok.txt"), entry("lie.bin", b"z" * 4096)],
    "smaller-deflated": [entry("ok.txt"), entry("bomb.bin", b"\0" * 1048576, method=zipfile.ZIP_DEFLATED)],
    "huge": [entry("big%03d" % i, b"q" * 16, method=zipfile.ZIP_DEFLATED) for i in range(600)],
    "chunks": [entry("big.bin", b"c" * (3 * 524288))],
}[kind]

with zipfile.ZipFile(path, "w") as archive:
    for info, data in entries:
        archive.writestr(info, data)

def patch_sizes(names, size):
    # Rewrites the uncompressed size of the named entries in the local and central headers.
    blob = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
    for info in infos:
        if info.filename in names:
            struct.pack_into("<I", blob, info.header_offset + 22, size)
    position = blob.rfind(b"PK\x05\x06")
    central = struct.unpack_from("<I", blob, position + 16)[0]
    while blob[central:central + 4] == b"PK\x01\x02":
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", blob, central + 28)
        name = blob[central + 46:central + 46 + name_length].decode()
        if name in names:
            struct.pack_into("<I", blob, central + 24, size)
        central += 46 + name_length + extra_length + comment_length
    open(path, "wb").write(bytes(blob))

if kind == "smaller":
    patch_sizes({"lie.bin"}, 5)
elif kind == "smaller-deflated":
    patch_sizes({"bomb.bin"}, 1000)
elif kind == "huge":
    patch_sizes({info.filename for info, _ in entries}, 0xFFFFFFF0)
)PY";

// Prints name, compression method and size for each entry in directory order, so a stored 14-byte
// info.xml reads "info.xml 0 14".
const char kArchiveLister[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        print(info.filename, info.compress_type, info.file_size)
)PY";

// What one call reported: the path and error given to completion, and each progress value in the
// order it arrived.
struct Outcome {
    std::optional<std::string> path;
    ZVKErrorRef error;
    std::vector<float> progress;
};

// Waits for the one completion of an asynchronous call.
class CompletionProbe {
public:
    // The callback writes into this probe, so the probe must outlive the call; waiting before it
    // goes out of scope ensures that.
    ZVKZipUtility::ProgressHandler progress()
    {
        return [this](float value) {
            std::lock_guard lock(m_mutex);
            m_outcome.progress.push_back(value);
        };
    }
    ZVKZipUtility::CompletionHandler completion()
    {
        return [this](const std::optional<std::string>& path, ZVKErrorRef error) {
            {
                // The outcome is filled in before the promise is set, so a waiter that wakes up
                // finds both path and error in place.
                std::lock_guard lock(m_mutex);
                m_outcome.path = path;
                m_outcome.error = std::move(error);
            }
            m_done.set_value();
        };
    }
    // Good for one call per probe, because a promise hands out its future only once. After 60
    // seconds without completion the test is marked failed, but whatever was gathered is still
    // returned.
    Outcome wait()
    {
        EXPECT_EQ(m_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        std::lock_guard lock(m_mutex);
        return m_outcome;
    }

private:
    std::mutex m_mutex;
    Outcome m_outcome;
    std::promise<void> m_done;
};

// Maps success to -1, which lets tables of cases hold one number for either result.
std::int64_t codeOf(const Outcome& outcome)
{
    return outcome.error ? outcome.error->code() : -1;
}

class ZipUtility : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in the string itself, so the string holds the real
        // folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "zvkzip-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path writeFile(const std::string& name, const std::string& content)
    {
        const fs::path path = root / name;
        // The unnamed stream is closed at the end of the statement, so the content is on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string readFile(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs the embedded script for one kind of archive and names the result after it, so archives
    // of different kinds can sit side by side in root.
    fs::path makeArchive(const std::string& kind)
    {
        const fs::path script = root / "make.py";
        std::ofstream(script) << kArchiveMaker;
        const fs::path archive = root / (kind + ".zip");
        const std::string command = "python3 " + script.string() + " " + kind + " " + archive.string();
        // EXPECT rather than ASSERT, since a fatal assertion can only return from a void function.
        // The command is printed to show which kind failed.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return archive;
    }
    // Reads the archive with Python's zipfile instead of the code under test, so a mistake shared
    // by packing and unpacking would still show.
    std::string listing(const fs::path& archive)
    {
        const fs::path script = root / "list.py";
        const fs::path out = root / "listing.txt";
        std::ofstream(script) << kArchiveLister;
        const std::string command = "python3 " + script.string() + " " + archive.string() + " > " + out.string();
        EXPECT_EQ(std::system(command.c_str()), 0);
        return readFile(out);
    }
    // An existing folder is not an error and keeps its content, so a test that reuses a name has
    // to remove the folder first.
    fs::path freshFolder(const std::string& name)
    {
        const fs::path folder = root / name;
        fs::create_directory(folder);
        return folder;
    }
    static std::vector<std::string> namesIn(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(folder))
            names.push_back(item.path().filename().string());
        // Directory iteration has no defined order; sorting makes the list comparable with a fixed
        // one.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Blocks until completion, so a cancel handler may capture the test's local variables by
    // reference.
    Outcome unpack(const fs::path& archive, const fs::path& destination, ZVKZipUtility::ShouldCancelHandler cancel = {})
    {
        CompletionProbe probe;
        ZVKZipUtility::unzipFileAtPath(
            archive.string(), destination.string(), probe.progress(), probe.completion(), std::move(cancel));
        return probe.wait();
    }
    Outcome pack(
        const ZVKZipUtility::ResourcesMap& map, const fs::path& archive, ZVKZipUtility::ShouldCancelHandler cancel = {})
    {
        CompletionProbe probe;
        ZVKZipUtility::zipResourcesMap(map, archive.string(), probe.progress(), probe.completion(), std::move(cancel));
        return probe.wait();
    }

    // Everything a test creates belongs under this folder, which TearDown deletes whole.
    fs::path root;
};

TEST_F(ZipUtility, PacksStoredEntriesThatPythonListsAndUnpacksThemBack)
{
    // Over one chunk, so progress comes in steps and the copy loop turns over.
    std::string large(1300000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk size of 524288. The
    // second chunk starts with 145 where the first starts with 0, so chunks that are swapped or
    // repeated change the content.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 % 251);
    const fs::path video = writeFile("video.mp4", large);
    const fs::path info = writeFile("info.xml", "<performance/>");
    fs::create_directory(root / "folder");
    const fs::path archive = root / "doc.vxa";

    CompletionProbe probe;
    ZVKZipUtility::zipResources(
        { info.string(), video.string() }, archive.string(), probe.progress(), probe.completion(), nullptr);
    const Outcome packed = probe.wait();
    ASSERT_EQ(packed.error, nullptr);
    EXPECT_EQ(packed.path, archive.string());
    // Entries keep the order of the sources, and method 0 means stored, without compression.
    EXPECT_EQ(listing(archive), "info.xml 0 14\nvideo.mp4 0 1300000\n");
    ASSERT_GE(packed.progress.size(), 3u);
    EXPECT_TRUE(std::is_sorted(packed.progress.begin(), packed.progress.end()));
    // Progress has to end at exactly the whole, not merely near it.
    EXPECT_FLOAT_EQ(packed.progress.back(), 1.0f);

    const fs::path out = freshFolder("out");
    const Outcome unpacked = unpack(archive, out);
    ASSERT_EQ(unpacked.error, nullptr);
    EXPECT_EQ(unpacked.path, out.string());
    EXPECT_EQ(readFile(out / "video.mp4"), large);
    EXPECT_EQ(readFile(out / "info.xml"), "<performance/>");
    EXPECT_FLOAT_EQ(unpacked.progress.back(), 1.0f);
    struct stat mode;
    ASSERT_EQ(::stat((out / "info.xml").c_str(), &mode), 0);
    // Unpacked files are created for their owner only, whatever mode the archive records.
    EXPECT_EQ(mode.st_mode & 0777, 0600u);

    // Folders and missing sources are left out without an error.
    const fs::path skipping = root / "skipping.vxa";
    CompletionProbe second;
    ZVKZipUtility::zipResources({ (root / "folder").string(), info.string(), (root / "gone").string() },
        skipping.string(), second.progress(), second.completion(), nullptr);
    EXPECT_EQ(second.wait().error, nullptr);
    EXPECT_EQ(listing(skipping), "info.xml 0 14\n");
}

TEST_F(ZipUtility, PackingRefusesWhatTheReaderWouldRefuseBeforeWritingAnything)
{
    const fs::path a = writeFile("a.txt", "a");
    fs::create_directory(root / "other");
    const fs::path b = root / "other" / "a.txt";
    std::ofstream(b) << "b";
    const fs::path archive = root / "out.vxa";

    struct Case {
        const char* what;
        ZVKZipUtility::ResourcesMap map;
        std::string path;
        std::int64_t code;
    };
    const Case cases[] = {
        { "two sources of one name", { { a.string(), "a.txt" }, { b.string(), "a.txt" } }, archive.string(), 1 },
        { "names equal after NFC", { { a.string(), "caf\u00e9" }, { b.string(), "cafe\u0301" } }, archive.string(), 1 },
        { "a name with a folder", { { a.string(), "sub/a.txt" } }, archive.string(), 1 },
        { "a parent name", { { a.string(), ".." } }, archive.string(), 1 },
        { "no archive path", { { a.string(), "a.txt" } }, "", 5 },
    };
    for (const Case& c : cases) {
        const Outcome outcome = pack(c.map, c.path);
        EXPECT_EQ(codeOf(outcome), c.code) << c.what;
        // Completion receives the requested path even when packing is refused, so the path alone
        // does not signal success.
        EXPECT_EQ(outcome.path, c.path) << c.what;
        EXPECT_FALSE(fs::exists(archive)) << c.what;
    }
}

TEST_F(ZipUtility, CancelledPackingLeavesTheEarlierArchiveInPlace)
{
    const fs::path big = writeFile("big.bin", std::string(3 * 524288, 'b'));
    const fs::path archive = writeFile("out.vxa", "earlier");
    int asked = 0;
    // Cancelled inside the file, after its first chunk.
    const Outcome outcome = pack({ { big.string(), "big.bin" } }, archive, [&] { return ++asked > 3; });
    EXPECT_EQ(codeOf(outcome), 6);
    // The earlier archive must survive byte for byte, so a canceled run may not have touched it.
    EXPECT_EQ(readFile(archive), "earlier");
    // Also shows that no half-written archive is left beside the two files.
    EXPECT_EQ(namesIn(root), (std::vector<std::string> { "big.bin", "out.vxa" }));
}

TEST_F(ZipUtility, HostileArchivesWriteNothing)
{
    // "link" and "dev" have acceptable names, so only the type check refuses them, while "folder/"
    // already fails on its slash. "many" holds 10001 entries, one over the maximum, and "long" has
    // a name of 256 bytes, also one over. "nfd" holds two spellings of a single name.
    const char* kinds[] = { "symlink", "device", "directory", "parent", "absolute", "backslash", "subfolder", "control",
        "long", "nfd", "many", "bzip2" };
    for (const char* kind : kinds) {
        const fs::path archive = makeArchive(kind);
        const fs::path out = freshFolder(std::string("out-") + kind);
        const Outcome outcome = unpack(archive, out);
        EXPECT_EQ(codeOf(outcome), 1) << kind;
        // Most kinds begin with a harmless ok.txt. An empty folder therefore shows that the whole
        // table was checked before the first file was created.
        EXPECT_TRUE(namesIn(out).empty()) << kind;
        EXPECT_FALSE(ZVKZipUtility::checkedEntryNames(archive.string())) << kind;
        fs::remove(archive);
    }
    // From a folder inside root, "../escaped.txt" would land here.
    EXPECT_FALSE(fs::exists(root / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.txt"));
}

TEST_F(ZipUtility, DeclaredSizesBoundWhatIsWritten)
{
    // An entry that holds more than it declares stops where it outgrows the declaration.
    for (const char* kind : { "smaller", "smaller-deflated" }) {
        const fs::path out = freshFolder(std::string("out-") + kind);
        const Outcome outcome = unpack(makeArchive(kind), out);
        EXPECT_NE(outcome.error, nullptr) << kind;
        // The entry before the lying one was complete and stays; the lying one was cut off and
        // removed. For "smaller" that is lie.bin, which declares 5 bytes but holds 4096.
        EXPECT_EQ(namesIn(out), (std::vector<std::string> { "ok.txt" })) << kind;
    }
    // More than the destination's free space is refused before the first byte.
    const fs::path out = freshFolder("out-huge");
    // 600 entries declare 0xFFFFFFF0 bytes each, about 2.58 TB together, though the archive itself
    // is small.
    const Outcome outcome = unpack(makeArchive("huge"), out);
    EXPECT_EQ(codeOf(outcome), 2);
    EXPECT_TRUE(namesIn(out).empty());
}

TEST_F(ZipUtility, BombsAreRefusedBeforeTheFirstByte)
{
    struct Case {
        const char* kind;
        std::int64_t code;
    };
    // Declared sizes that wrap a plain sum to 32 bytes; directory records sharing one local header.
    for (const Case& c : { Case { "wrapping", 2 }, Case { "overlapping", 1 } }) {
        const fs::path out = freshFolder(std::string("out-") + c.kind);
        const Outcome outcome = unpack(makeArchive(c.kind), out);
        // "wrapping" declares 2^64 + 32 bytes in all; the sum saturates at 2^64 - 1, which no free
        // space exceeds, hence code 2. "overlapping" fails earlier, in the table check: its 64
        // records each claim the full packed data, more than the archive holds, hence code 1.
        EXPECT_EQ(codeOf(outcome), c.code) << c.kind;
        // Progress is reported after each written chunk, so an empty list means that no data was
        // written.
        EXPECT_TRUE(outcome.progress.empty()) << c.kind;
        EXPECT_TRUE(namesIn(out).empty()) << c.kind;
    }

    // The declared total must stay under the bound and the free space.
    const fs::path archive = makeArchive("plain"); // 65 bytes in all
    struct Limits {
        std::uint64_t maximum;
        std::optional<std::uint64_t> available;
        std::int64_t code;
    };
    // The four rows sit on both edges of the 65 bytes: a maximum of 64 fails and 65 passes, while
    // 65 bytes available fail and 66 pass. The first row sets no available space, so the real free
    // space is used and the maximum is what refuses it.
    for (const Limits& l :
        { Limits { 64, std::nullopt, 2 }, Limits { 65, 1000, -1 }, Limits { 1000, 65, 2 }, Limits { 1000, 66, -1 } }) {
        const fs::path out = freshFolder("limited");
        const ZVKErrorRef error = ZVKZipUtility::unpackSynchronously(
            archive.string(), out.string(), nullptr, nullptr, nullptr, { l.maximum, l.available });
        EXPECT_EQ(error ? error->code() : -1, l.code) << l.maximum << " " << l.available.value_or(0);
        // Either both entries arrive or none does, because the limits are checked before the loop
        // starts.
        EXPECT_EQ(namesIn(out).size(), error ? 0u : 2u);
        // The next row uses the same folder name, and files left there would make exclusive
        // creation fail.
        fs::remove_all(out);
    }
}

TEST_F(ZipUtility, AnEntryThatFailsIsRemovedAndTheOnesBeforeItStay)
{
    const fs::path far = freshFolder("far");
    // The two entries need at least 196 bytes by the table's count, and the archive has 167
    // without its comment and 467 with it. The table therefore passes, and the failure comes only
    // when far.bin is read, giving code 3 instead of 1.
    EXPECT_EQ(codeOf(unpack(makeArchive("far"), far)), 3);
    EXPECT_EQ(namesIn(far), (std::vector<std::string> { "ok.txt" }));
    EXPECT_EQ(readFile(far / "ok.txt"), "fine");

    // Cancelled after the first of three chunks was written.
    const fs::path cancelled = freshFolder("cancelled");
    int asked = 0;
    // The queries come once before opening, once for the entry and once for each chunk read. The
    // third lets the first chunk through and the fourth stops the second, so a partly written file
    // exists and has to be removed.
    EXPECT_EQ(codeOf(unpack(makeArchive("chunks"), cancelled, [&] { return ++asked > 3; })), 6);
    EXPECT_TRUE(namesIn(cancelled).empty());
}

TEST_F(ZipUtility, UnpackingNeverOverwritesOrFollowsALink)
{
    const fs::path archive = makeArchive("plain");
    const fs::path outside = writeFile("outside.txt", "keep");

    const fs::path existing = freshFolder("existing");
    std::ofstream(existing / "a.txt") << "mine";
    // Creation fails because the name is taken, and that is reported as code 2. The content check
    // below also shows that cleanup does not delete a file this run did not create.
    EXPECT_EQ(codeOf(unpack(archive, existing)), 2);
    EXPECT_EQ(readFile(existing / "a.txt"), "mine");

    const fs::path linked = freshFolder("linked");
    fs::create_symlink(outside, linked / "a.txt");
    // Exclusive creation fails on a link no matter where it points. Had it been followed, "first"
    // would have been written over the start of outside.txt.
    EXPECT_EQ(codeOf(unpack(archive, linked)), 2);
    EXPECT_EQ(readFile(outside), "keep");
}

TEST_F(ZipUtility, UnpackingErrors)
{
    const fs::path archive = makeArchive("plain");
    const fs::path out = freshFolder("out");
    // The checks run in a fixed order: destination, readability, cancel, then opening. The missing
    // file thus gives 4 before any attempt to open it as an archive, and a readable file that is
    // no archive gives 3.
    EXPECT_EQ(codeOf(unpack(root / "missing.zip", out)), 4);
    EXPECT_EQ(codeOf(unpack(archive, out, [] { return true; })), 6);
    EXPECT_EQ(codeOf(unpack(archive, "")), 5);
    EXPECT_EQ(codeOf(unpack(writeFile("text.zip", "not an archive"), out)), 3);
    EXPECT_TRUE(namesIn(out).empty());

    // Without a folder, each entry goes where the callback says.
    CompletionProbe probe;
    // The handler is asked for "a.txt" twice, first to find the folder whose free space counts and
    // then to create the file, and returns the same path both times.
    ZVKZipUtility::unzipFileAtPath(
        archive.string(), [&](const std::string& name) { return (out / ("x-" + name)).string(); }, nullptr,
        probe.progress(), probe.completion(), nullptr);
    const Outcome outcome = probe.wait();
    EXPECT_EQ(outcome.error, nullptr);
    // No destination folder was given, so there is no path to report even on success.
    EXPECT_EQ(outcome.path, std::nullopt);
    EXPECT_EQ(namesIn(out), (std::vector<std::string> { "x-a.txt", "x-b.bin" }));
}

} // namespace
