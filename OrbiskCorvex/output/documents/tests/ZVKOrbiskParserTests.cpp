/*
 * Packs small documents into archives, reads them back through both the parser and the converter,
 * and checks that malformed input is refused without leaving files behind. Each test works in a
 * fresh temporary folder, where a Python script builds the odd archives and makeDocument builds a
 * well-formed folder. The parser, converter and packer answer through callbacks, so the helpers
 * turn each answer into a promise and block on it. A test body can then read as plain sequential
 * steps: build, convert or pack, then inspect the error code and what lies on disk.
 */
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskParser.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskVXAConversion.h"
#include "OrbiskCorvex/output/zip/ZVKZipUtility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The script picks one entry list by its first argument and writes it to its second; an unknown
// kind raises KeyError, so the script exits with a failure status. writestr stores the data
// uncompressed by default, so "large" really holds eight entries of 600,000 bytes, 4.8 million in
// total, ahead of its video. That bulk gives the cancel tests something to interrupt.
const char kArchiveMaker[] = R"PY(
import sys, zipfile
kind, path = sys.argv[1], sys.argv[2]
info = b"<performance><actions>actions.xml</actions><video duration=\"2\">video.mp4</video></performance>"
entries = {
    "nested": [("doc/info.xml", info), ("doc/actions.xml", b"a"), ("doc/video.mp4", b"v")],
    "duplicate": [("info.xml", info), ("actions.xml", b"a"), ("video.mp4", b"v"), ("video.mp4", b"w")],
    "escaping": [("info.xml", info), ("actions.xml", b"a"), ("video.mp4", b"v"), ("../../escaped.mp4", b"x")],
    "no-video": [("info.xml", info), ("actions.xml", b"a")],
    "no-actions": [("info.xml", info), ("video.mp4", b"v")],
    "large": [("info.xml", info), ("actions.xml", b"a")] + [("f%03d.bin" % i, b"x" * 600000) for i in range(8)]
        + [("video.mp4", b"v")],
    # Everything a document needs, and a translation whose language leads out of the folder.
    "translation-outside": [("info.xml", info.replace(b"</performance>",
        b"<thumbnail>t.png</thumbnail><tracks><track id=\"f\" type=\"translation\" lang=\"../../secret\" "
        b"orig_track_id=\"t\">secret.json</track></tracks></performance>")),
        ("actions.xml", b"a"), ("video.mp4", b"v"), ("t.png", b"p")],
}[kind]
with zipfile.ZipFile(path, "w") as archive:
    for name, data in entries:
        archive.writestr(name, data)
)PY";

// A promise carries one value, so the three arguments of the parser's completion callback travel
// together here. The folder can be set even when the parse failed, which is how the tests learn
// which folder should be gone.
struct Parsed {
    std::shared_ptr<ZVKOrbisk> orbisk;
    std::optional<std::string> folder;
    ZVKErrorRef error;
};

class OrbiskParser : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; the
        // finished name is taken from the same string afterwards.
        std::string pattern = (fs::temp_directory_path() / "zvkparser-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list. A missing folder makes the iterator throw, so a test that expects an empty result also
    // proves that the folder exists.
    static std::vector<std::string> namesIn(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(folder))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path makeArchive(const std::string& kind)
    {
        const fs::path script = root / "make.py";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before Python opens it.
        std::ofstream(script) << kArchiveMaker;
        const fs::path archive = root / (kind + ".vxa");
        const std::string command = "python3 " + script.string() + " " + kind + " " + archive.string();
        // EXPECT rather than ASSERT, because a fatal assertion can return only from a void
        // function. The same holds for the other helpers that return a value. The command needs
        // python3 on the search path.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return archive;
    }
    // A document folder as the creator leaves it: absolute paths of the folder it was made in.
    std::shared_ptr<ZVKOrbisk> makeDocument(const fs::path& folder)
    {
        fs::create_directories(folder);
        std::ofstream(folder / "video.mp4") << "movie bytes";
        std::ofstream(folder / "actions.xml")
            << "<?xml version=\"1.0\"?><composition version=\"1.4\"><commands/></composition>";
        std::ofstream(folder / "OrbiskThumbnail.png") << "png";
        std::ofstream(folder / "transcription.json") << R"({"lang":"en","speakers":[],"items":[]})";
        // The track is given no file name, yet the packed listing below expects
        // transcription.json, so the file written above must keep exactly that name.
        auto orbisk = ZVKOrbisk::create("Doc", std::nullopt, std::nullopt, {},
            { ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription, std::nullopt, "t1") });
        orbisk->setBasePath(folder.string());
        orbisk->setActionsStreamFileName("actions.xml");
        orbisk->setThumbnailFileName("OrbiskThumbnail.png");
        orbisk->setVideoFileName("video.mp4");
        // The arguments are a value and its timescale: 2 over 1 is two seconds.
        orbisk->setDuration(platform::MediaTime::make(2, 1));
        EXPECT_TRUE(orbisk->generateDefaultInfoXMLFile());
        return orbisk;
    }
    // Runs one parse to its end and returns what the completion callback got. With cancel set,
    // each progress report asks the parser to stop, so the input has to be big enough to report
    // progress before it is finished.
    Parsed parse(const fs::path& source, const fs::path& temporary, bool cancel = false)
    {
        std::promise<Parsed> done;
        auto parser = ZVKOrbiskParser::create(source.string());
        parser->startOrbiskParsingWithTemporaryFolder(
            temporary.string(),
            [&](float) {
                if (cancel)
                    parser->cancel();
            },
            [&](std::shared_ptr<ZVKOrbisk> orbisk, const std::optional<std::string>& folder, ZVKErrorRef error) {
                done.set_value({ std::move(orbisk), folder, std::move(error) });
            });
        // Taking the future after the start is fine even if the callback has already run, since
        // the shared state keeps the result.
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The callbacks hold references to this function's locals, so it must not return before
        // completion has been reported; get() blocks until then, even after the wait above has
        // recorded a timeout.
        return future.get();
    }
    // Here cancelling is a question the converter asks, not a call made to it: the predicate gives
    // the same answer from the first time it is asked.
    std::pair<std::shared_ptr<ZVKOrbisk>, ZVKErrorRef> convert(
        const fs::path& archive, std::optional<std::string> destPath, bool cancel = false)
    {
        std::promise<std::pair<std::shared_ptr<ZVKOrbisk>, ZVKErrorRef>> done;
        ZVKOrbiskVXAConversion::orbiskWithVXAFilePath(
            archive.string(), destPath, nullptr,
            [&](std::shared_ptr<ZVKOrbisk> orbisk, ZVKErrorRef error) {
                done.set_value({ orbisk, error });
            },
            [cancel] { return cancel; });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }

    // The output path is given without an extension: packing to "doc" yields "doc.vxa", so callers
    // look for the name with the suffix added.
    std::pair<std::optional<std::string>, ZVKErrorRef> pack(
        const std::shared_ptr<ZVKOrbisk>& orbisk, const fs::path& out)
    {
        std::promise<std::pair<std::optional<std::string>, ZVKErrorRef>> done;
        ZVKOrbiskVXAConversion::vxaFileWithOutputDirectory(
            orbisk, out.string(), nullptr,
            [&](const std::optional<std::string>& path, ZVKErrorRef error) {
                done.set_value({ path, error });
            },
            nullptr);
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }

    fs::path root;
};

// No error maps to -1, which none of the expected codes uses, so an unexpected success shows up as
// a failed comparison and not as a null dereference.
std::int64_t codeOf(const ZVKErrorRef& error)
{
    return error ? error->code() : -1;
}

TEST_F(OrbiskParser, PacksADocumentAndReadsItBackFromTheArchiveAndTheFolder)
{
    const auto orbisk = makeDocument(root / "made");
    // Points infoXMLFilePath at a file in a private folder of its own, which is why the parent of
    // that path can be deleted once packing is done.
    ASSERT_TRUE(orbisk->generateInfoXMLForVXAFile());
    std::promise<std::pair<std::optional<std::string>, ZVKErrorRef>> packed;
    ZVKOrbiskVXAConversion::vxaFileWithOutputDirectory(
        orbisk, (root / "doc").string(), nullptr,
        [&](const std::optional<std::string>& path, ZVKErrorRef error) {
            packed.set_value({ path, error });
        },
        nullptr);
    const auto [archive, packError] = packed.get_future().get();
    ASSERT_EQ(packError, nullptr);
    ASSERT_EQ(archive, (root / "doc.vxa").string());
    fs::remove_all(fs::path(orbisk->infoXMLFilePath()).parent_path());

    const fs::path listing = root / "listing.txt";
    // Python's own zip reader lists the entries, so the check does not lean on the code under
    // test. Sorting makes the order irrelevant, and the second item of each pair is the
    // compression method, where 0 means stored.
    const std::string command = "python3 -c 'import sys, zipfile; print(sorted((i.filename, i.compress_type) for i in "
                                "zipfile.ZipFile(sys.argv[1]).infolist()))' "
        + *archive + " > " + listing.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read(listing),
        "[('OrbiskThumbnail.png', 0), ('actions.xml', 0), ('info.xml', 0), ('transcription.json', 0), "
        "('video.mp4', 0)]\n");

    const fs::path unpackInto = root / "unpacked";
    const auto [fromArchive, error] = convert(*archive, unpackInto.string());
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(fromArchive);
    // The document is unpacked one level down, as unpacked/folder/video.mp4, and not straight into
    // the folder the caller named.
    EXPECT_EQ(fs::path(fromArchive->videoFilePath()).parent_path().parent_path(), unpackInto);
    EXPECT_EQ(read(fromArchive->videoFilePath()), "movie bytes");
    ASSERT_EQ(fromArchive->tracksInfos().size(), 1u);

    // The folder form names files by where they were made; the parser reads a copy. (Writing the
    // archive form replaced the folder's info file.)
    ASSERT_TRUE(orbisk->generateDefaultInfoXMLFile());
    fs::create_directory(root / "work");
    // Two extras that must not reach the parser's copy: a link whose target does exist, so
    // following it would succeed, and a subfolder. The exact list at the end has room for neither.
    fs::create_symlink(root / "listing.txt", root / "made" / "secret.txt");
    fs::create_directory(root / "made" / "sub");
    const Parsed fromFolder = parse(root / "made", root / "work");
    ASSERT_EQ(fromFolder.error, nullptr);
    ASSERT_TRUE(fromFolder.orbisk);
    EXPECT_EQ(read(fromFolder.orbisk->videoFilePath()), "movie bytes");
    // The info file names the video by its absolute path in "made", yet the result has to point
    // into the working copy.
    EXPECT_EQ(fs::path(fromFolder.orbisk->videoFilePath()).parent_path(), fs::path(*fromFolder.folder));
    EXPECT_EQ(namesIn(*fromFolder.folder),
        (std::vector<std::string> {
            "OrbiskThumbnail.png", "actions.xml", "info.xml", "transcription.json", "video.mp4" }));
}

TEST_F(OrbiskParser, HostileOrBrokenArchivesFailAndTouchNothingOutside)
{
    const fs::path work = root / "work";
    fs::create_directories(work);
    // A folder already named like the working folder, with a file in it, survives.
    fs::create_directories(work / "duplicate");
    // The archive built below is duplicate.vxa, so its stem is the name of this folder.
    std::ofstream(work / "duplicate" / "keep.txt") << "keep";

    struct Case {
        const char* kind;
        std::int64_t code;
    };
    // Code 1 is expected when info.xml is not at the top level, and 3 when an entry name is
    // repeated or climbs out of the folder. The loop also checks that the reported folder sat
    // directly in the working folder and has been removed.
    for (const Case& c : { Case { "nested", 1 }, Case { "duplicate", 3 }, Case { "escaping", 3 } }) {
        const Parsed parsed = parse(makeArchive(c.kind), work);
        EXPECT_EQ(parsed.orbisk, nullptr) << c.kind;
        EXPECT_EQ(codeOf(parsed.error), c.code) << c.kind;
        ASSERT_TRUE(parsed.folder) << c.kind;
        EXPECT_EQ(fs::path(*parsed.folder).parent_path(), work) << c.kind;
        EXPECT_FALSE(fs::exists(*parsed.folder)) << c.kind;
    }
    EXPECT_EQ(read(work / "duplicate" / "keep.txt"), "keep");
    // Two places are checked because the result depends on where unpacking starts:
    // "../../escaped.mp4" taken from work/folder lands in root, while taken from work itself it
    // lands in the system's temporary folder.
    EXPECT_FALSE(fs::exists(root / "escaped.mp4"));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escaped.mp4"));

    const Parsed cancelled = parse(makeArchive("large"), work, true);
    EXPECT_EQ(codeOf(cancelled.error), 3);
    // Code 3 is also what the refused archives above give, so the message is what tells a cancel
    // apart.
    EXPECT_EQ(cancelled.error->localizedDescription(),
        "ZVKOrbiskParserUserActionsException : Parsing has been canceled by user");
    EXPECT_EQ(namesIn(work), (std::vector<std::string> { "duplicate" }));
}

TEST_F(OrbiskParser, ARefusedDocumentLeavesNothingInTheCallersFolder)
{
    // The archive unpacks whole, and only then turns out to be no document: what it unpacked goes.
    const fs::path into = root / "into";
    const auto [none, error] = convert(makeArchive("no-video"), into.string());
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(codeOf(error), 1);
    // The caller's folder itself has to remain, because listing a missing one would throw.
    EXPECT_TRUE(namesIn(into).empty());
    // Nor does a cancel in the middle of unpacking leave anything.
    EXPECT_EQ(codeOf(convert(makeArchive("large"), into.string(), true).second), 2);
    EXPECT_TRUE(namesIn(into).empty());
}

TEST_F(OrbiskParser, ReExportingTakesNothingFromOutsideTheDocument)
{
    // This file is where the outside names lead: language "../../secret" plus ".json", taken from
    // into/folder, gives root/secret.json. Since it exists, a refusal cannot be put down to a
    // missing file.
    std::ofstream(root / "secret.json") << "secret";
    // A received document whose translation names a file outside is refused as it is read, so it
    // is never packed again with that file in it.
    const auto [received, error] = convert(makeArchive("translation-outside"), (root / "into").string());
    EXPECT_EQ(received, nullptr);
    EXPECT_EQ(codeOf(error), 1);

    // Whatever a caller puts in the descriptors, the packer takes files from the folder only.
    const auto orbisk = makeDocument(root / "made");
    ASSERT_TRUE(orbisk->generateInfoXMLForVXAFile());
    auto translation = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranslation, std::nullopt, "f");
    translation->setLanguage("../secret");
    translation->setOriginalTrackId("t1");
    // One track reaches outside through its language and two through their file names. From
    // root/made, "../secret" with ".json" added and "../secret.json" both lead to
    // root/secret.json.
    const ZVKOrbisk::TracksInfos hostile[] = {
        { translation },
        { ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription, "../secret.json", "t") },
        { ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "../secret.json", "s") },
    };
    for (const auto& tracks : hostile) {
        orbisk->setTracksInfos(tracks);
        EXPECT_EQ(codeOf(pack(orbisk, root / "out").second), 1) << tracks.front()->description();
        EXPECT_FALSE(fs::exists(root / "out.vxa"));
    }

    // A read document's resources are plain names: they are looked up in its folder, never in the
    // working directory (a file of that name there once made every name count as a full path).
    orbisk->setTracksInfos({});
    // No notes.txt exists in the document folder, only in the working directory set below. Packing
    // still succeeds, and the name is simply absent from the entries.
    orbisk->setResourcesNames(std::set<std::string> { "notes.txt" });
    fs::create_directory(root / "cwd");
    std::ofstream(root / "cwd" / "notes.txt") << "private";
    const fs::path kept = fs::current_path();
    fs::current_path(root / "cwd");
    const auto [archive, packError] = pack(orbisk, root / "out");
    // The working directory belongs to the whole process, so it is restored before the assertions;
    // a fatal one would otherwise leave later tests in a folder that TearDown deletes.
    fs::current_path(kept);
    ASSERT_EQ(packError, nullptr);
    EXPECT_EQ(ZVKZipUtility::checkedEntryNames(*archive),
        (std::vector<std::string> { "video.mp4", "actions.xml", "OrbiskThumbnail.png", "info.xml" }));
}

TEST_F(OrbiskParser, ConversionErrors)
{
    EXPECT_EQ(codeOf(convert("", std::nullopt).second), 1);
    const auto [none, cancelled] = convert(makeArchive("large"), (root / "into").string(), true);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(codeOf(cancelled), 2);
    // A cancelled conversion still leaves the destination folder itself in place.
    EXPECT_TRUE(fs::exists(root / "into"));
    // An archive without its video or actions stream is no document.
    EXPECT_EQ(codeOf(convert(makeArchive("no-video"), std::nullopt).second), 1);
    EXPECT_EQ(codeOf(convert(makeArchive("no-actions"), std::nullopt).second), 1);
    std::ofstream(root / "text.vxa") << "not an archive";
    EXPECT_EQ(codeOf(convert(root / "text.vxa", std::nullopt).second), 1);

    // Two resources of one name would make an archive the parser refuses: packing refuses it.
    const auto orbisk = makeDocument(root / "made");
    fs::create_directories(root / "other");
    std::ofstream(root / "other" / "video.mp4") << "other";
    // This full path ends in video.mp4, the name of the document's own video, so both would become
    // the same entry.
    orbisk->setResourcesNames(std::set<std::string> { (root / "other" / "video.mp4").string() });
    std::promise<ZVKErrorRef> packed;
    ZVKOrbiskVXAConversion::vxaFileWithOutputDirectory(
        orbisk, (root / "clash").string(), nullptr,
        [&](const std::optional<std::string>&, ZVKErrorRef error) { packed.set_value(error); }, nullptr);
    EXPECT_EQ(codeOf(packed.get_future().get()), 1);
    EXPECT_FALSE(fs::exists(root / "clash.vxa"));
}

} // namespace
