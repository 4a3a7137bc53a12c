// Track files and documents whose JSON objects hold many members, as a received document may:
// a transcript and a scene-changes file with 100,000 and 1,000,000 extra keys read, and a
// document whose scene-changes file holds 100,000 packed again into an archive. Beside them, the
// program's own parser (nlohmann::json) reads the same texts. Meant to run on one core.
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrack.h"
#include "OrbiskCorvex/output/zip/ZVKZipUtility.h"
#include "platform/core/JsonText.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// `head` (an object's first members, without its braces) followed by `keys` members more.
std::string withKeys(const std::string& head, std::size_t keys)
{
    std::string text = "{" + head;
    text.reserve(text.size() + keys * 16);
    char member[32];
    for (std::size_t i = 0; i < keys; ++i) {
        std::snprintf(member, sizeof member, ",\"k%07zu\":%zu", i, i % 10);
        text += member;
    }
    return text + "}";
}

const char kTranscriptHead[]
    = R"("lang":"en","speakers":[{"id":"s","name":"Anna"}],"items":[{"id":"w","start_time":0.5,)"
      R"("end_time":0.75,"speaker_id":"s","alternatives":[{"content":"word","confidence":1}]}])";
const char kScenesHead[] = R"("scene_changes":[{"id":"a","time":1,"thumbnail":"thumb.png"}])";

enum Kind : int { transcript = 0, sceneChanges = 1 };

void BM_TrackFileWithManyKeys(benchmark::State& state)
{
    const Kind kind = Kind(state.range(0));
    const std::string text = withKeys(kind == transcript ? kTranscriptHead : kScenesHead, std::size_t(state.range(1)));
    for (auto _ : state) {
        bool read = false;
        if (kind == transcript) {
            const auto track = ZVKTextTrack::deserializeFromString(nullptr, text);
            read = track && track->items().size() == 1 && track->items().front()->speaker();
        } else {
            const auto track = ZVKSceneChangesTrack::newWithInfo();
            track->readFromString(text, "/docs/here");
            read = track->sceneChanges().size() == 1;
        }
        if (!read) {
            state.SkipWithError("the track does not read");
            break;
        }
    }
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_TrackFileWithManyKeys)
    ->ArgsProduct({ { transcript, sceneChanges }, { 100000, 1000000 } })
    ->ArgNames({ "scenes", "keys" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The anchor: the program's parser on the same text.
void BM_PlainParserWithManyKeys(benchmark::State& state)
{
    const std::string text
        = withKeys(state.range(0) == transcript ? kTranscriptHead : kScenesHead, std::size_t(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::json::parseOrDiscardedAs<nlohmann::json>(text));
}
BENCHMARK(BM_PlainParserWithManyKeys)
    ->ArgsProduct({ { transcript, sceneChanges }, { 100000, 1000000 } })
    ->ArgNames({ "scenes", "keys" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A document packed again: its file list (which reads the scene changes for their thumbnails),
// then the archive.
void BM_RepackDocumentWithManyKeys(benchmark::State& state)
{
    const fs::path folder = fs::temp_directory_path() / ("bench_many_keys_" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (const char* name : { "video.mp4", "actions.xml", "OrbiskThumbnail.png", "thumb.png" })
        std::ofstream(folder / name) << name;
    std::ofstream(folder / "scene_changes.json") << withKeys(kScenesHead, std::size_t(state.range(0)));
    const auto scenes = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "scene_changes.json", "s1");
    const auto document = ZVKOrbisk::create("Talk", std::nullopt, std::nullopt, {}, { scenes });
    document->setBasePath(folder.string());
    document->setActionsStreamFileName("actions.xml");
    document->setThumbnailFileName("OrbiskThumbnail.png");
    document->setVideoFileName("video.mp4");
    document->setDuration(platform::MediaTime::make(600, 600));
    if (!document->generateInfoXMLForVXAFile())
        return state.SkipWithError("the document's info file is not written");
    const std::string archive = (folder / "again.vxa").string();
    for (auto _ : state) {
        const auto files = document->_resourcesPaths();
        ZVKZipUtility::ResourcesMap map;
        for (const std::string& file : files.value_or(std::vector<std::string> {}))
            map.emplace_back(file, fs::path(file).filename().string());
        if (map.size() != 6 || ZVKZipUtility::packSynchronously(map, archive, nullptr, nullptr)) {
            state.SkipWithError("the document does not pack");
            break;
        }
    }
    state.counters["bytes"] = double(fs::file_size(folder / "scene_changes.json"));
    fs::remove_all(folder);
}
BENCHMARK(BM_RepackDocumentWithManyKeys)->Arg(100000)->ArgName("keys")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
