/*
 * Checks scene-change tracks against real files: which markers are read, how they are written, and
 * when no track is made at all. Each test gets its own temporary folder, which stands for the
 * document folder when relative names and thumbnails are resolved. Expected JSON is compared as
 * parsed values, so key order and spacing do not matter.
 */
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesContainer.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"

#include <QImage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class SceneChanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string; afterwards it holds the folder's real name.
        std::string pattern = (fs::temp_directory_path() / "zvkscenes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

TEST_F(SceneChanges, ReadsMarkersAndSkipsBrokenOnes)
{
    QImage picture(8, 4, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString((root / "A1B2.png").string())));
    std::ofstream(root / "scene_changes.json") << R"({"scene_changes": [
        {"id": "one", "time": 12.0, "type": "chapter", "title": "Intro", "description": "Start",
         "thumbnail": "($PERFORMANCE_BASE_URL)/A1B2.png"},
        {"id": "two", "time": 3.5, "type": "Chapter", "thumbnail": "../outside.png"},
        {"id": "three", "time": 7.25, "type": "film"},
        {"time": 1},
        {"id": "no time"},
        {"id": "", "time": 2}
    ]})";

    const auto track = ZVKSceneChangesTrack::deserializeWithInfo(
        ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "scene_changes.json"), root.string());
    ASSERT_TRUE(track);
    const auto& changes = track->sceneChanges();
    // Six entries go in and three come out: the ones without an id, without a time and with an
    // empty id are dropped.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0]->type(), 2u);
    EXPECT_EQ(changes[0]->title(), "Intro");
    EXPECT_EQ(changes[0]->descr(), "Start");
    // The placeholder at the start of the thumbnail is replaced by the folder given to
    // deserializeWithInfo.
    EXPECT_EQ(changes[0]->thumbnailPath(), (root / "A1B2.png").string());
    EXPECT_EQ(changes[0]->thumbnailImage().size(), QSize(8, 4));
    // Only the lower-case text names a chapter; a thumbnail outside the document is dropped.
    EXPECT_EQ(changes[1]->type(), 1u);
    EXPECT_EQ(changes[1]->thumbnailPath(), std::nullopt);
    EXPECT_EQ(changes[2]->type(), 1u);

    ZVKSceneChangesContainer container;
    container.addItems(changes);
    // The id "one" is already in the container, so the second item is refused and "Intro" keeps
    // its place below.
    EXPECT_FALSE(container.addItem(ZVKSceneChange::newWithIdentifier("one", 1, 0.0, "Other", std::nullopt)));
    const auto& sorted = container.sortedItems();
    ASSERT_EQ(sorted.size(), 3u);
    // Sorted by time, not by file order: 12, 3.5, 7.25 becomes 3.5, 7.25, 12.
    EXPECT_EQ(sorted[0]->time(), 3.5);
    EXPECT_EQ(sorted[1]->time(), 7.25);
    EXPECT_EQ(sorted[2]->title(), "Intro");
}

TEST_F(SceneChanges, WritesWhatItReadsBack)
{
    auto track = ZVKSceneChangesTrack::newWithInfo();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->type(), ZVKOrbiskTrackTypeSceneChanges);
    track->addSceneChange(ZVKSceneChange::newWithIdentifier("a", 0, 1.5, "T", "D"));
    track->addSceneChange(ZVKSceneChange::newWithIdentifier("b", 5, 2.0, std::nullopt, std::nullopt));
    track->sceneChanges()[0]->updateThumbnailPath("($PERFORMANCE_BASE_URL)/X.png");
    const Json written = Json::parse(*track->serialize());
    // Type 0 is written as "scene", while type 5 has no text and its key is left out, as are the
    // unset title and description.
    EXPECT_EQ(written, Json::parse(R"({"scene_changes":[
        {"id":"a","time":1.5,"type":"scene","title":"T","description":"D","thumbnail":"($PERFORMANCE_BASE_URL)/X.png"},
        {"id":"b","time":2.0}]})"));

    auto read = ZVKSceneChangesTrack::newWithInfo();
    read->readFromString(written.dump(), "/docs/here");
    ASSERT_EQ(read->sceneChanges().size(), 2u);
    EXPECT_EQ(read->sceneChanges()[0]->thumbnailPath(), "/docs/here/X.png");
    // Type 5 was not written, so it comes back as 1, the type of a marker without one.
    EXPECT_EQ(read->sceneChanges()[1]->type(), 1u);
}

TEST_F(SceneChanges, TrackDescriptorsAndMissingFiles)
{
    EXPECT_EQ(
        ZVKSceneChangesTrack::newWithInfo(ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription)), nullptr);
    const auto missing = ZVKSceneChangesTrack::deserializeWithInfo(
        ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "gone.json"), root.string());
    // A file that is not there still gives a track, only an empty one; a descriptor without a file
    // name gives null.
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->sceneChanges().empty());
    EXPECT_EQ(ZVKSceneChangesTrack::deserializeWithInfo(
                  ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges), root.string()),
        nullptr);
}

} // namespace
