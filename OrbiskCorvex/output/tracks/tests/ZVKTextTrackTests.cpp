/*
 * Checks the text track from three sides: the exact JSON it writes, what it keeps or drops when
 * reading, and which descriptors and file locations it accepts. Reading is lenient towards single
 * entries but strict about the top level, and writing refuses the whole track when a part cannot
 * be written. Most of the expectations on links between items and speakers compare pointers, so
 * they also prove that the objects are shared.
 */
#include "OrbiskCorvex/output/documents/ZVKOrbiskDocumentPath.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Without a confidence the alternative stays unset, which is not the same as 0: unset ranks as 1.
// The result is null when the confidence is outside 0 to 1.
std::shared_ptr<ZVKTextTrackItemAlternative> alternative(const char* content, std::optional<double> confidence = {})
{
    return ZVKTextTrackItemAlternative::create(content, confidence);
}

// Builds a track with the cases the format must carry: a speaker with all members and one with
// few, a summary used by two segments, a summary without a title, and alternatives not given in
// order of confidence.
std::shared_ptr<ZVKTextTrack> sampleTrack()
{
    auto anna = ZVKTextTrackSpeaker::create("spk-1", "user-7", "Anna", "de");
    anna->addInterval(ZVKTextTrackSpeakerInterval::create(0.5, 2.25));
    auto ben = ZVKTextTrackSpeaker::create("spk-2", std::nullopt, "Ben");
    auto shared = ZVKTextTrackSummary::create("sum-1", "Opening", ZVKColor::colorWithHexString("#FF8000CC"));
    auto untitled = ZVKTextTrackSummary::create("sum-2", std::nullopt);
    auto summaries = ZVKTextTrackSummariesSegments::create({ ZVKTextTrackSummarySegment::create(shared, 0, 4),
        ZVKTextTrackSummarySegment::create(shared, 8, 9), ZVKTextTrackSummarySegment::create(untitled, 4, 8) });
    // The 1 after the speaker is the item type, written as "header1"; the last 2 is the source,
    // written as "manual".
    auto first = ZVKTextTrackItem::create("item-1", 0.5, 1.75, "de", anna, 1,
        { alternative("Guten Tag", 0.5), alternative("Guten Tage", 0.25), alternative("Gute Nacht") }, 2);
    auto second = ZVKTextTrackItem::create("item-2", 2.0, 3.0, std::nullopt, ben, 0, { alternative("Hallo", 0) }, 3);
    return ZVKTextTrack::createWithLanguage("de", { anna, ben }, summaries, { first, second });
}

class TextTrack : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters within this string, so it needs a writable buffer and
        // not a literal.
        std::string pattern = (fs::temp_directory_path() / "zvktrack-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    fs::path root;
};

TEST_F(TextTrack, WritesTheFileFormatAndReadsItBackEqual)
{
    const auto track = sampleTrack();
    const auto text = track->serialize();
    ASSERT_TRUE(text);
    const Json file = Json::parse(*text);
    EXPECT_EQ(file["lang"], "de");
    EXPECT_EQ(file["speakers"][0], Json::parse(R"({"id":"spk-1","name":"Anna","user_id":"user-7","lang":"de",
        "speaking_intervals":[{"start_time":0.5,"end_time":2.25}]})"));
    // Ben has no user id, language or intervals, and those keys are left out instead of being
    // written as null or empty.
    EXPECT_EQ(file["speakers"][1], Json::parse(R"({"id":"spk-2","name":"Ben"})"));
    // Highest confidence first, an unset confidence counting (and written) as 1.
    EXPECT_EQ(file["items"][0], Json::parse(R"({"id":"item-1","start_time":0.5,"end_time":1.75,"style":"header1",
        "alternatives":[{"content":"Gute Nacht","confidence":1.0},{"content":"Guten Tag","confidence":0.5},
        {"content":"Guten Tage","confidence":0.25}],"source":"manual","lang":"de","speaker_id":"spk-1"})"));
    EXPECT_EQ(file["items"][1]["source"], "message");
    // A summary is listed once per segment that uses it.
    EXPECT_EQ(file["summaries_segments"], Json::parse(R"({"summaries":[
        {"id":"sum-1","title":"Opening","highlight_color":"#ff8000cc"},
        {"id":"sum-1","title":"Opening","highlight_color":"#ff8000cc"},{"id":"sum-2"}],
        "segments":[{"id":"sum-1","start_time":0,"end_time":4},{"id":"sum-1","start_time":8,"end_time":9},
        {"id":"sum-2","start_time":4,"end_time":8}]})"));

    const auto read = ZVKTextTrack::deserializeFromString(nullptr, *text);
    ASSERT_TRUE(read);
    // Untitled summaries and their segments survive the round trip.
    EXPECT_TRUE(read->isEqual(*track));
    // The file lists "sum-1" twice, yet the segments stay three: repeated summaries do not add
    // segments.
    EXPECT_EQ(read->summariesSegments()->segments().size(), 3u);
    EXPECT_EQ(read->items()[1]->speaker()->name(), "Ben");
    // Pointer equality: the item refers to the very object in the speaker list, found through its
    // speaker_id.
    EXPECT_EQ(read->items()[0]->speaker(), read->speakers()[0]);
    // The second writing must match the first character by character, so key order and number
    // format have to be stable too.
    EXPECT_EQ(read->serialize(), text);
}

TEST_F(TextTrack, ReadsWhatIsValidAndSkipsTheRest)
{
    const auto track = ZVKTextTrack::deserializeFromString(nullptr, R"({
        "lang": "en",
        "speakers": [{"id": "s1", "name": "Ann"}, {"id": "nameless"}, 7],
        "items": [
            {"id": "a", "start_time": "1.5", "end_time": 2, "style": "shouting", "source": "radio", "speaker_id": "ghost",
             "alternatives": [{"content": "too sure", "confidence": 1.5}, {"content": "doubt", "confidence": -0.1},
                              {"content": "none", "confidence": 0}, {"content": "all", "confidence": 1},
                              {"content": "unset"}, {"confidence": 0.5}]},
            {"id": "b", "start_time": 3, "end_time": 4, "alternatives": []},
            {"id": "c", "start_time": 3, "alternatives": []},
            {"id": "d", "start_time": 5, "end_time": 6, "alternatives": {}}
        ]})");
    ASSERT_TRUE(track);
    // Only "s1" remains: the second speaker has no name and the third is not an object.
    ASSERT_EQ(track->speakers().size(), 1u);
    // "a" and "b" are kept. "c" has no end time and the alternatives of "d" are an object instead
    // of an array, so both are dropped.
    ASSERT_EQ(track->items().size(), 2u);
    const auto& first = track->items()[0];
    // The start time was given as the text "1.5"; numbers in quotes are read as well.
    EXPECT_EQ(first->startTime(), 1.5);
    EXPECT_EQ(first->itemType(), 0);
    EXPECT_EQ(first->source(), 0);
    // No speaker is called "ghost"; the item stays and merely has no speaker.
    EXPECT_EQ(first->speaker(), nullptr);
    std::vector<std::string> contents;
    for (const auto& alternative : first->alternatives())
        contents.push_back(alternative->content());
    // Of six alternatives, 1.5 and -0.1 are out of range and one has no content. The bounds 0 and
    // 1 are valid, and 0 sorts last.
    EXPECT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents.back(), "none");

    // The item without alternatives is read but not written again; unknown texts are written as
    // the defaults.
    const Json written = Json::parse(*track->serialize());
    ASSERT_EQ(written["items"].size(), 1u);
    EXPECT_EQ(written["items"][0]["style"], "normal");
    EXPECT_EQ(written["items"][0]["source"], "generated");
    EXPECT_FALSE(written["items"][0].contains("speaker_id"));

    // An added alternative is sorted in: two count as 1, then comes 0.9, then 0, so "better" lands
    // at index 2.
    first->addItemAlternative(alternative("better", 0.9));
    const auto order = first->alternatives();
    EXPECT_EQ(order[2]->content(), "better");
    EXPECT_EQ(order[3]->content(), "none");
}

TEST_F(TextTrack, RefusesFilesAndTracksItCannotTakeWhole)
{
    // In turn: no text, a top level that is no object, missing items, missing language, speakers
    // as an object, items as a text, and an object that is never closed.
    for (const char* text : { "", "[]", "{\"lang\":\"en\",\"speakers\":[]}", "{\"speakers\":[],\"items\":[]}",
             "{\"lang\":\"en\",\"speakers\":{},\"items\":[]}", "{\"lang\":\"en\",\"speakers\":[],\"items\":\"x\"}",
             "{\"lang\":\"en\",\"speakers\":[],\"items\":[]" })
        EXPECT_EQ(ZVKTextTrack::deserializeFromString(nullptr, text), nullptr) << text;

    EXPECT_FALSE(ZVKTextTrack::newWithInfo(nullptr)->serialize());
    // One speaker with an empty name stops the whole track from being written, whereas reading
    // just skips a speaker without a name.
    auto nameless = ZVKTextTrack::createWithLanguage("en", { ZVKTextTrackSpeaker::create("s", std::nullopt, "") });
    EXPECT_FALSE(nameless->serialize());
    auto empty = ZVKTextTrack::createWithLanguage("en");
    // With no speakers the key is still written, as an empty array; the reader refuses a file
    // whose language, speakers or items are missing.
    EXPECT_EQ(Json::parse(*empty->serialize())["speakers"], Json::array());
    // JSON has no NaN, so a start time of NaN makes the whole text fail.
    auto notANumber = ZVKTextTrack::createWithLanguage(
        "en", {}, nullptr, { ZVKTextTrackItem::create(NAN, 1, 0, { alternative("x") }) });
    EXPECT_FALSE(notANumber->serialize());

    EXPECT_EQ(alternative("x", 1.5), nullptr);
    EXPECT_EQ(alternative("x", NAN), nullptr);
    auto kept = alternative("x", 0.5);
    // A value out of range is ignored by the setter, which leaves the earlier 0.5 in place.
    kept->setConfidence(2);
    EXPECT_EQ(kept->confidence(), 0.5);
}

TEST_F(TextTrack, AcceptsOnlyDescriptorsThatFitIt)
{
    auto track = ZVKTextTrack::createWithLanguage("de");
    const auto original = track->info();
    EXPECT_EQ(track->type(), ZVKOrbiskTrackTypeTranscription);

    // The type would fit, but "fr" differs from the track's "de", so setInfo keeps the old
    // descriptor without reporting anything.
    auto french = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranslation);
    french->setLanguage("fr");
    track->setInfo(french);
    EXPECT_EQ(track->info(), original);
    // Scene changes are not a type a text track can have, so this descriptor is refused as well.
    track->setInfo(ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges));
    EXPECT_EQ(track->info(), original);
    auto german = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranslation);
    german->setLanguage("de");
    track->setInfo(german);
    EXPECT_EQ(track->type(), ZVKOrbiskTrackTypeTranslation);
    // No language is set on this descriptor, so there is none to contradict "de" and it is taken.
    const auto transcription = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription);
    track->setInfo(transcription);
    EXPECT_EQ(track->info(), transcription);
}

TEST_F(TextTrack, ReadsItsFileOnlyFromInsideTheDocumentFolder)
{
    const std::string text = *sampleTrack()->serialize();
    // The same valid text lies inside and outside the document folder, so a refusal below comes
    // from the location and not from the content.
    write(root / "transcription.json", text);
    fs::create_directory(root / "doc");
    write(root / "doc" / "de.json", text);
    fs::create_symlink(root / "transcription.json", root / "doc" / "linked.json");
    const std::string folder = (root / "doc").string();

    struct Case {
        std::string fileName;
        bool reads;
    };
    // "../transcription.json" and "linked.json" both lead to the readable file outside the folder.
    // The link itself lies inside, so looking at the name alone would not be enough to refuse it.
    const Case cases[] = {
        { "($PERFORMANCE_BASE_URL)/de.json", true },
        { "de.json", true },
        // Written where the document was made: looked up here by its last component.
        { "/somewhere/else/de.json", true },
        { "../transcription.json", false },
        { "linked.json", false },
        { "missing.json", false },
    };
    for (const Case& c : cases) {
        const auto read = ZVKTextTrack::deserializeWithInfo(
            ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription, c.fileName), folder);
        EXPECT_EQ(read != nullptr, c.reads) << c.fileName;
    }
    // A descriptor without a file name leaves nothing to open and gives null.
    EXPECT_EQ(
        ZVKTextTrack::deserializeWithInfo(ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription), folder),
        nullptr);
}

// Words name their speakers by id: two speakers of one id leave the first to them.
TEST_F(TextTrack, EachWordFindsTheFirstSpeakerOfItsId)
{
    const auto track = ZVKTextTrack::deserializeFromString(nullptr, R"({"lang": "en",
        "speakers": [{"id": "s", "name": "First"}, {"id": "t", "name": "Other"}, {"id": "s", "name": "Second"}],
        "items": [{"id": "a", "start_time": 0, "end_time": 1, "speaker_id": "s", "alternatives": [{"content": "x"}]},
                  {"id": "b", "start_time": 1, "end_time": 2, "speaker_id": "t", "alternatives": [{"content": "y"}]},
                  {"id": "c", "start_time": 2, "end_time": 3, "speaker_id": "u", "alternatives": [{"content": "z"}]}]})");
    ASSERT_TRUE(track);
    // Both speakers with the id "s" stay in the list; only the lookup prefers the first.
    ASSERT_EQ(track->speakers().size(), 3u);
    ASSERT_EQ(track->items().size(), 3u);
    EXPECT_EQ(track->items()[0]->speaker(), track->speakers()[0]);
    EXPECT_EQ(track->items()[1]->speaker(), track->speakers()[1]);
    // The id "u" matches nobody, so the item is kept without a speaker.
    EXPECT_EQ(track->items()[2]->speaker(), nullptr);
}

} // namespace
