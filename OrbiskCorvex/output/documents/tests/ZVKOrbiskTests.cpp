/*
 * Checks how a document's info file is written, read back and refused, and which files the
 * document then counts as its own. The tests write info.xml through the document object or by
 * hand, read the folder with createWithOrbiskDirectory, and compare the fields or expect null. Two
 * forms are covered: the default one with absolute paths in the document's folder, and the archive
 * one with a placeholder in place of the folder, kept in a private temporary folder. The last test
 * feeds damaged JSON to the readers of the track files and to the dictionary parser.
 */
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskDocumentPath.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class Orbisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zvkorbisk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Builds a document in memory without creating any of the files it names, so the folder need
    // not exist. The title and description hold characters that need care in XML. Other tests pick
    // the tracks by position: 0 is the scene changes, 1 the transcription, 2 the French
    // translation.
    std::shared_ptr<ZVKOrbisk> sample(const std::string& folder)
    {
        auto scenes = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, std::nullopt, "s1");
        auto transcription = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription, std::nullopt, "t1");
        // The given file name does not survive: a translation's file is named by its language, so
        // "fr" gives fr.json in the text expected below.
        auto french = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranslation, "ignored.json", "f1");
        french->setLanguage("fr");
        french->setOriginalTrackId("t1");
        auto orbisk = ZVKOrbisk::create("Talk & <Q>", "Desc ]]> here", ZVKOrbisk::Location { 37.7858, -122.406 },
            { "one", "two" }, { scenes, transcription, french });
        orbisk->setBasePath(folder);
        orbisk->setActionsStreamFileName("actions.xml");
        orbisk->setThumbnailFileName("OrbiskThumbnail.png");
        orbisk->setVideoFileName("video.mp4");
        orbisk->setWidth(1920);
        orbisk->setHeight(1080);
        // 36000 units at 600 per second make 60 seconds.
        orbisk->setDuration(platform::MediaTime::make(60 * 600, 600));
        return orbisk;
    }

    fs::path root;
};

TEST_F(Orbisk, WritesTheInfoFileAndReadsItBack)
{
    const std::string folder = root.string();
    auto orbisk = sample(folder);
    ASSERT_TRUE(orbisk->generateDefaultInfoXMLFile());
    EXPECT_EQ(orbisk->infoXMLFilePath(), (root / "info.xml").string());
    const std::string f = folder + "/";
    // The text is compared byte for byte, with newlines between sibling elements and none at the
    // end. The description contains the very sequence that ends a CDATA section, so it is split
    // over two sections: the first stops after the two brackets and the second begins with the
    // angle bracket.
    EXPECT_EQ(read(root / "info.xml"),
        "<performance><meta><name><![CDATA[Talk & <Q>]]></name>\n<description><![CDATA[Desc ]]]]><![CDATA[> "
        "here]]></description>\n<tags><t>one</t>\n<t>two</t></tags>\n<location><lat>37.7858</lat>\n"
        "<long>-122.406</long></location></meta>\n<actions>"
            + f + "actions.xml</actions>\n<thumbnail>" + f + "OrbiskThumbnail.png</thumbnail>\n"
            + "<video width=\"1920\" height=\"1080\" duration=\"60\">" + f + "video.mp4</video>\n<tracks><track "
            + "id=\"s1\" type=\"scene_changes\">" + f + "scene_changes.json</track>\n<track id=\"t1\" "
            + "type=\"transcription\">" + f + "transcription.json</track>\n<track id=\"f1\" lang=\"fr\" "
            + "orig_track_id=\"t1\" type=\"translation\">" + f + "fr.json</track></tracks></performance>");

    // From here on this variable hides the fixture's read(), so files can no longer be read by
    // that name in this scope.
    const auto read = ZVKOrbisk::createWithOrbiskDirectory(folder);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title(), "Talk & <Q>");
    EXPECT_EQ(read->descr(), "Desc ]]> here");
    EXPECT_EQ(read->tags(), (std::vector<std::string> { "one", "two" }));
    ASSERT_TRUE(read->location());
    // The coordinate passes through single precision, so the exact comparison needs the float
    // value widened to double, not 37.7858 itself.
    EXPECT_EQ(read->location()->latitude, double(37.7858f));
    EXPECT_EQ(read->width(), 1920);
    // Seconds pass through single precision: 60 reads as 60.000002048.
    EXPECT_EQ(read->duration(), platform::MediaTime::make(60000002048, 1000000000));
    EXPECT_EQ(read->videoFilePath(), (root / "video.mp4").string());
    ASSERT_EQ(read->tracksInfos().size(), 3u);
    EXPECT_EQ(read->tracksInfos()[2]->type(), ZVKOrbiskTrackTypeTranslation);
    EXPECT_EQ(read->tracksInfos()[2]->fileName(), "fr.json");
    EXPECT_EQ(read->tracksInfos()[2]->originalTrackId(), "t1");
}

TEST_F(Orbisk, TheArchiveFormResolvesWhereverItIsUnpacked)
{
    // The folder does not exist, which shows that the archive form is written elsewhere.
    auto orbisk = sample("/where/it/was/made");
    ASSERT_TRUE(orbisk->generateInfoXMLForVXAFile());
    // Writing with the placeholder must not leave it behind as the document's own base path.
    EXPECT_EQ(orbisk->basePath(), "/where/it/was/made");
    const fs::path written = orbisk->infoXMLFilePath();
    const std::string text = read(written);
    EXPECT_NE(text.find(">($PERFORMANCE_BASE_URL)/video.mp4</video>"), std::string::npos) << text;
    EXPECT_EQ(text.find("/where/it"), std::string::npos);
    // The mask drops special bits such as the sticky bit, leaving the nine permission bits, which
    // must grant access to the owner alone.
    EXPECT_EQ(fs::status(written.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    fs::copy_file(written, root / "info.xml");
    // With the original gone, the document below can come only from the copy. Reading it needs
    // just the info file: the video and actions streams it names are not in root.
    fs::remove_all(written.parent_path());
    const auto read = ZVKOrbisk::createWithOrbiskDirectory(root.string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->videoFilePath(), (root / "video.mp4").string());
    EXPECT_EQ(read->actionsStreamFilePath(), (root / "actions.xml").string());
}

// The archive form's private folder lasts as long as its file is the document's info file: a newer
// info file or the document's end removes it, and a write that fails leaves none behind.
TEST_F(Orbisk, TheArchiveFormsFolderGoesWithItsFileAndAtOnceWhenTheWriteFails)
{
    auto orbisk = sample(root.string());
    ASSERT_TRUE(orbisk->generateInfoXMLForVXAFile());
    // Just the folder's path is kept, since the next write changes what infoXMLFilePath returns.
    const fs::path first = fs::path(orbisk->infoXMLFilePath()).parent_path();
    ASSERT_TRUE(fs::is_regular_file(orbisk->infoXMLFilePath()));
    ASSERT_TRUE(orbisk->generateInfoXMLForVXAFile());
    const fs::path second = fs::path(orbisk->infoXMLFilePath()).parent_path();
    EXPECT_NE(second, first);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::is_regular_file(orbisk->infoXMLFilePath()));
    // The default form goes into the document's own folder, so the private one is no longer needed
    // and has to go.
    ASSERT_TRUE(orbisk->generateDefaultInfoXMLFile());
    EXPECT_FALSE(fs::exists(second));
    ASSERT_TRUE(orbisk->generateInfoXMLForVXAFile());
    // The path must be taken before the reset, as the document cannot be asked afterwards.
    const fs::path third = fs::path(orbisk->infoXMLFilePath()).parent_path();
    orbisk.reset();
    EXPECT_FALSE(fs::exists(third));

    // A temporary folder so deep that a folder fits in it but the info file's name does not.
    fs::path deep = root;
    // Each pass adds a separator and up to 200 characters, below the usual limit of 255 for one
    // name, and the last pass adds just what is left to reach 4066. Linux allows 4095 characters
    // in a path, so 29 remain: room for a separator and a short folder name, but not for the nine
    // more of "/info.xml".
    while (deep.string().size() < 4066)
        deep /= std::string(std::min<std::size_t>(200, 4066 - deep.string().size() - 1), 'd');
    ASSERT_EQ(deep.string().size(), 4066u);
    fs::create_directories(deep);
    const char* const kept = std::getenv("TMPDIR");
    // The text is copied because setenv may invalidate the pointer from getenv. The pointer then
    // serves just to tell a variable that was set from one that was not.
    const std::string keptValue = kept ? kept : "";
    ::setenv("TMPDIR", deep.c_str(), 1);
    orbisk = sample(root.string());
    // This file goes to root, not to the deep folder, so it succeeds and gives the document an
    // info file that the failed write must leave in place.
    ASSERT_TRUE(orbisk->generateDefaultInfoXMLFile());
    const std::string before = orbisk->infoXMLFilePath();
    // The result is stored and checked later so that TMPDIR is restored before any assertion can
    // end the test.
    const bool written = orbisk->generateInfoXMLForVXAFile();
    if (kept)
        ::setenv("TMPDIR", keptValue.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_FALSE(written);
    EXPECT_EQ(orbisk->infoXMLFilePath(), before);
    EXPECT_TRUE(fs::is_empty(deep)) << "the failed write's folder is left";
}

TEST_F(Orbisk, ReadsOnlyInfoFilesThatStayInsideTheFolder)
{
    // Shared by most cases so that only the part under test differs. Its folder is not the one
    // being read, which is harmless because an absolute path counts by its last component.
    const std::string video = "<video duration=\"12.5\">/made/elsewhere/video.mp4</video>";
    struct Case {
        const char* what;
        std::string xml;
        bool reads;
    };
    // An absolute path is cut down to its last name, so /x/actions.xml reads as actions.xml, while
    // a relative name with a folder in it, such as sub/a.xml, refuses the whole document. So does
    // a missing video, actions stream or duration.
    const Case cases[] = {
        { "absolute paths by their last component",
            "<performance><actions>/x/actions.xml</actions>" + video + "</performance>", true },
        { "no duration", "<performance><actions>a.xml</actions><video>v.mp4</video></performance>", false },
        { "no actions", "<performance>" + video + "</performance>", false },
        { "no video", "<performance><actions>a.xml</actions></performance>", false },
        { "a name with a folder", "<performance><actions>sub/a.xml</actions>" + video + "</performance>", false },
        { "a parent name", "<performance><actions>a.xml</actions><thumbnail>..</thumbnail>" + video + "</performance>",
            false },
        { "a track outside",
            "<performance><actions>a.xml</actions>" + video
                + "<tracks><track id=\"1\" type=\"transcription\">../t.json</track></tracks></performance>",
            false },
        // The language names the translation's file: language + ".json" must be one safe name.
        { "a translation whose language leaves the folder",
            "<performance><actions>a.xml</actions>" + video
                + "<tracks><track id=\"f\" type=\"translation\" lang=\"../../secret\" orig_track_id=\"t\">"
                  "x.json</track></tracks></performance>",
            false },
        { "a translation whose language is an absolute path",
            "<performance><actions>a.xml</actions>" + video
                + "<tracks><track id=\"f\" type=\"translation\" lang=\"/home/me/secret\" orig_track_id=\"t\">"
                  "x.json</track></tracks></performance>",
            false },
        { "not XML", "<performance><actions>", false },
    };
    for (const Case& c : cases) {
        std::ofstream(root / "info.xml", std::ios::trunc) << c.xml;
        const auto read = ZVKOrbisk::createWithOrbiskDirectory(root.string());
        EXPECT_EQ(read != nullptr, c.reads) << c.what;
    }
    // A track of a type the reader does not know is dropped without failing the document, so one
    // of the two remains. The other shows that the placeholder is resolved to a plain file name.
    std::ofstream(root / "info.xml", std::ios::trunc) << "<performance><actions>a.xml</actions>" + video
            + "<tracks><track id=\"1\" type=\"subtitles\">s.json</track><track id=\"2\" type=\"scene_changes\">"
              "($PERFORMANCE_BASE_URL)/sc.json</track></tracks></performance>";
    const auto read = ZVKOrbisk::createWithOrbiskDirectory(root.string());
    ASSERT_TRUE(read);
    // The rounding falls on the nanosecond count: 12.5 seconds is 12,500,000,000, floats of that
    // size lie 1024 apart, and the nearest is 12,499,999,744.
    EXPECT_EQ(read->duration(), platform::MediaTime::make(12499999744, 1000000000));
    EXPECT_EQ(read->videoFilePath(), (root / "video.mp4").string());
    ASSERT_EQ(read->tracksInfos().size(), 1u);
    EXPECT_EQ(read->tracksInfos()[0]->fileName(), "sc.json");

    // An info file that is a link is not followed.
    fs::rename(root / "info.xml", root / "real.xml");
    fs::create_symlink(root / "real.xml", root / "info.xml");
    EXPECT_EQ(ZVKOrbisk::createWithOrbiskDirectory(root.string()), nullptr);
}

TEST_F(Orbisk, NumbersOutsideTheirRangeAreRefusedWhereTheyAreRead)
{
    // The value a width or height has when the file gives none that can be used.
    constexpr auto unset = ZVKOrbisk::kNotFound;
    struct Case {
        const char* what;
        std::string video;
        std::string location;
        bool reads;
        std::int64_t width;
        bool located;
    };
    // A bad value costs different things depending on the field: a bad width leaves just the width
    // unset, a bad coordinate drops the location, and a bad duration refuses the document. Spaces
    // around a number are accepted, as in " 12.5 ", but a unit after it is not.
    const Case cases[] = {
        { "in range", "width=\"1920\" duration=\" 12.5 \"", "<lat>37.5</lat><long>-122</long>", true, 1920, true },
        { "width nan", "width=\"nan\" duration=\"1\"", "", true, unset, false },
        { "width inf", "width=\"inf\" duration=\"1\"", "", true, unset, false },
        { "width 1e300", "width=\"1e300\" duration=\"1\"", "", true, unset, false },
        { "negative width", "width=\"-5\" duration=\"1\"", "", true, unset, false },
        { "negative duration", "duration=\"-5\"", "", false, unset, false },
        { "text duration", "duration=\"abc\"", "", false, unset, false },
        { "duration with a unit", "duration=\"12s\"", "", false, unset, false },
        { "nan duration", "duration=\"nan\"", "", false, unset, false },
        { "infinite duration", "duration=\"inf\"", "", false, unset, false },
        { "nan latitude", "duration=\"1\"", "<lat>nan</lat><long>2</long>", true, unset, false },
        { "latitude beyond a pole", "duration=\"1\"", "<lat>91</lat><long>2</long>", true, unset, false },
        { "longitude beyond the date line", "duration=\"1\"", "<lat>1</lat><long>-181</long>", true, unset, false },
    };
    for (const Case& c : cases) {
        std::ofstream(root / "info.xml", std::ios::trunc) << "<performance><meta><location>" + c.location
                + "</location></meta><actions>a.xml</actions><video " + c.video + ">v.mp4</video></performance>";
        const auto read = ZVKOrbisk::createWithOrbiskDirectory(root.string());
        // Fatal, because the checks below dereference the result whenever the case expects a
        // document.
        ASSERT_EQ(read != nullptr, c.reads) << c.what;
        if (!read)
            continue;
        EXPECT_EQ(read->width(), c.width) << c.what;
        EXPECT_EQ(read->height(), unset) << c.what;
        EXPECT_EQ(read->location().has_value(), c.located) << c.what;
    }
}

TEST_F(Orbisk, DescriptorListsEndAtTheFirstIncompleteOne)
{
    auto orbisk = sample(root.string());
    auto noLanguage = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranslation, std::nullopt, "x");
    // The middle track has an empty id. Writing stops there, so the complete scene changes track
    // after it is left out too and one entry remains.
    orbisk->setTracksInfos({ orbisk->tracksInfos()[1],
        ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription, std::nullopt, ""), orbisk->tracksInfos()[0] });
    // Kept: the list below points into it.
    const ZVKDictionary info = orbisk->dictRepresentation();
    const ZVKValue::Array* tracks = info.value("tracks").toDictionary()->value("track").toArray();
    ASSERT_TRUE(tracks);
    EXPECT_EQ(tracks->size(), 1u);

    // A document without a title cannot be created, even when it has a description.
    EXPECT_EQ(ZVKOrbisk::create(std::nullopt, "d", std::nullopt, {}, {}), nullptr);
    ASSERT_TRUE(orbisk->generateInfoXMLForVXAFile());
    // The positions refer to the list set above: 0 is the transcription and 2 the scene changes,
    // now with a translation without a language between them.
    orbisk->setTracksInfos({ orbisk->tracksInfos()[0], noLanguage, orbisk->tracksInfos()[2] });
    const auto paths = orbisk->_resourcesPaths();
    ASSERT_TRUE(paths);
    // The video, actions, thumbnail and info files make four, and the transcription is the fifth.
    // The list ends at the translation without a language, so the scene changes file behind it is
    // missing.
    EXPECT_EQ(paths->size(), 5u);
    EXPECT_EQ(paths->back(), (root / "transcription.json").string());
    orbisk->setThumbnailFileName("");
    // An empty thumbnail name gives no list at all, not a shorter one.
    EXPECT_FALSE(orbisk->_resourcesPaths());
    fs::remove_all(fs::path(orbisk->infoXMLFilePath()).parent_path());
}

// A document's JSON files are read whole: one cut at a NUL byte is no JSON, however valid the part
// before it (the parser alone stops at the NUL and takes that part), and is read as no file.
TEST_F(Orbisk, JsonTextCutAtANulByteIsRefusedByEveryReader)
{
    using namespace std::string_literals;
    const std::string folder = root.string();
    auto orbisk = sample(folder);
    ASSERT_TRUE(orbisk->generateDefaultInfoXMLFile());
    std::ofstream(root / "thumb.png") << "png";
    const auto transcription = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription, "transcription.json");
    const auto french = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranslation, "fr.json");
    french->setLanguage("fr");
    const auto scenes = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "scene_changes.json");
    // Streaming a std::string writes its full length, so the NUL bytes reach the file; a C string
    // would stop at the first.
    const auto writing = [&](const char* name, const std::string& text) {
        std::ofstream(root / name, std::ios::binary | std::ios::trunc) << text;
    };
    const std::string track = R"({"lang":"fr","speakers":[],"items":[]})";
    const std::string changes = R"({"scene_changes":[{"id":"a","time":1,"thumbnail":"thumb.png"}]})";
    // Each entry pairs a valid text with a function that puts a text where its reader looks and
    // tells whether it was accepted. The file names must match the descriptors above.
    const struct {
        const char* reader;
        std::string text;
        std::function<bool(const std::string&)> reads;
    } readers[] = {
        { "transcription", track,
            [&](const std::string& text) {
                writing("transcription.json", text);
                return ZVKTextTrack::deserializeWithInfo(transcription, folder) != nullptr;
            } },
        { "translation", track,
            [&](const std::string& text) {
                writing("fr.json", text);
                return ZVKTextTrack::deserializeWithInfo(french, folder) != nullptr;
            } },
        { "scene changes", changes,
            [&](const std::string& text) {
                writing("scene_changes.json", text);
                const auto read = ZVKSceneChangesTrack::deserializeWithInfo(scenes, folder);
                return read && !read->sceneChanges().empty();
            } },
        { "the re-export's resource list", changes,
            [&](const std::string& text) {
                writing("scene_changes.json", text);
                const auto paths = orbisk->_resourcesPaths();
                // Acceptance shows in the thumbnail named by the JSON being listed exactly once;
                // with the text refused, that path must not appear.
                return paths && std::count(paths->begin(), paths->end(), (root / "thumb.png").string()) == 1;
            } },
        { "a dictionary", R"({"a":1})",
            [](const std::string& text) { return ZVKDictionary::fromJson(text).has_value(); } },
    };
    for (const auto& [reader, text, reads] : readers) {
        SCOPED_TRACE(reader);
        // The unchanged text has to be accepted first, otherwise a reader that refuses everything
        // would pass the loop below.
        EXPECT_TRUE(reads(text));
        // The s suffix keeps the NUL and what follows it; as plain literals these would end at the
        // NUL. The tails cover a lone NUL, text after one, a second complete object, and a closing
        // piece of JSON.
        for (const std::string& tail : { "\0"s, "\0tail"s, " \0{}"s, "\0\"more\"}"s })
            EXPECT_FALSE(reads(text + tail)) << testing::PrintToString(tail);
    }
}

} // namespace
