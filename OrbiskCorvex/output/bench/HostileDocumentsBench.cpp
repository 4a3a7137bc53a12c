// Documents made to flood the engine's indexes, and a long recording: opening and writing a
// stream whose items all share one std::hash value (beside the same with plain distinct items),
// reading a transcript of as many speakers as words, and the recording path's pushes (to the
// stream composer and through the outputs manager) and clip end at 100,000 (and 1,000,000)
// commands, and a recording of 100,000 local web pages.
#include "CollidingIds.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/actions/ZVKOutputRealtimeActionsStreamComposer.h"
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/optimizer/_ZVKActionsStreamOptimizer.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputsManager.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrack.h"
#include "StreamWriting.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {

// Ids of 16 bytes, made of the bytes `allowed` accepts: distinct, or all of one std::hash value.
const std::vector<std::string>& ids(std::size_t count, bool colliding, bool (*allowed)(unsigned char) = xmlIdByte)
{
    return benchmarkIds(count, colliding, 16, allowed);
}

std::filesystem::path scratch(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("bench_hostile_" + std::to_string(getpid()) + "_" + name);
}

ZVKActionsStreamCommandRef command(
    ZVKActionsStreamCommandType type, float time, const std::string& item, const std::string& folder = "/docs/x")
{
    auto made = std::make_shared<ZVKActionsStreamCommand>(folder, item);
    made->commandType = type;
    made->time = time;
    made->contentType = ZVKActionsStreamContentTypeImage;
    made->resourceFullPath = folder + "/p" + std::to_string((unsigned char)item.back() % 20) + ".png";
    return made;
}

// Opening takes the resources the stream uses: every command an item of its own, the first
// twenty closed again.
void BM_OpenDocument(benchmark::State& state)
{
    const auto folder = scratch("document");
    std::filesystem::create_directories(folder);
    const auto& items = ids(std::size_t(state.range(0)), state.range(1));
    {
        ZVKActionsStream stream(ZVKActionsStreamVersion1_0);
        for (std::size_t i = 0; i < items.size(); ++i)
            stream.pushCommand(command(ZVKActionsStreamCommandTypeCreate, float(i % 1000) / 10, items[i], folder));
        for (std::size_t i = 0; i < 20; ++i)
            stream.pushCommand(command(ZVKActionsStreamCommandTypeClose, 100.0f + float(i), items[i], folder));
        std::ofstream(folder / "actions.xml") << stream.serializeToString();
        std::ofstream(folder / "info.xml") << "<performance><actions>actions.xml</actions>"
                                              "<video duration=\"10\">video.mp4</video></performance>";
    }
    benchmark::DoNotOptimize(ZVKOrbisk::createWithOrbiskDirectory(folder.string()));
    for (auto _ : state) {
        const auto document = ZVKOrbisk::createWithOrbiskDirectory(folder.string());
        if (!document || !document->resourcesNames() || document->resourcesNames()->empty()) {
            state.SkipWithError("the document does not open with its resources");
            break;
        }
    }
    state.counters["bytes"] = double(std::filesystem::file_size(folder / "actions.xml"));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OpenDocument)
    ->ArgsProduct({ { 100000, 1000000 }, { 0, 1 } })
    ->ArgNames({ "commands", "colliding" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Writing sorts the stream, which indexes the moves by item: every item created and moved.
void BM_WriteMoves(benchmark::State& state)
{
    const auto& items = ids(std::size_t(state.range(0)) / 2, state.range(1));
    ZVKActionsStreamCommandList commands;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const float time = float(i % 1000) / 10;
        commands.push_back(command(ZVKActionsStreamCommandTypeMove, time + 0.05f, items[i]));
        commands.push_back(command(ZVKActionsStreamCommandTypeCreate, time, items[i]));
    }
    timeStreamWriting(state, commands);
}
BENCHMARK(BM_WriteMoves)
    ->ArgsProduct({ { 100000, 1000000 }, { 0, 1 } })
    ->ArgNames({ "commands", "colliding" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A transcript whose every word has a speaker of its own, named in scattered order.
void BM_ReadTranscript(benchmark::State& state)
{
    const std::size_t count = std::size_t(state.range(0));
    const auto& names = ids(count, state.range(1), jsonIdByte);
    ZVKTextTrack::Speakers speakers;
    for (const std::string& name : names)
        speakers.push_back(ZVKTextTrackSpeaker::create(name, std::nullopt, "Speaker"));
    ZVKTextTrack::Items words;
    for (std::size_t i = 0; i < count; ++i)
        words.push_back(ZVKTextTrackItem::create("w" + std::to_string(i), double(i) * 0.3, double(i) * 0.3 + 0.25,
            std::nullopt, speakers[i * 7919 % count], 0, { ZVKTextTrackItemAlternative::create("word") }));
    const auto text = ZVKTextTrack::createWithLanguage("en", speakers, nullptr, std::move(words))->serialize();
    if (!text)
        return state.SkipWithError("the transcript does not write");
    benchmark::DoNotOptimize(
        ZVKTextTrack::deserializeFromString(ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription), *text));
    for (auto _ : state) {
        const auto track = ZVKTextTrack::deserializeFromString(
            ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription), *text);
        if (!track || track->items().size() != count || !track->items().back()->speaker()) {
            state.SkipWithError("the transcript does not read back");
            break;
        }
    }
    state.counters["bytes"] = double(text->size());
}
BENCHMARK(BM_ReadTranscript)
    ->Args({ 100000, 0 })
    ->Args({ 100000, 1 })
    ->ArgNames({ "words", "colliding" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A new stream composer, as a recording output makes one, given the commands in order.
std::unique_ptr<ZVKOutputRealtimeActionsStreamComposer> pushedInOrder(const ZVKActionsStreamCommandList& commands)
{
    auto composer = std::make_unique<ZVKOutputRealtimeActionsStreamComposer>(
        platform::Size { 1280, 720 }, ZVKActionsStreamVersion1_4);
    for (const auto& pushed : commands)
        composer->pushCommand(pushed);
    return composer;
}

// A recording's pushes: items created one after another and each moved once, all left open.
void BM_RecordingPushes(benchmark::State& state)
{
    const auto& items = ids(std::size_t(state.range(0)) / 2, false);
    ZVKActionsStreamCommandList commands;
    for (std::size_t i = 0; i < items.size(); ++i) {
        commands.push_back(command(ZVKActionsStreamCommandTypeCreate, float(i) / 1000, items[i]));
        commands.push_back(command(ZVKActionsStreamCommandTypeMove, float(i) / 1000 + 0.0005f, items[i]));
    }
    pushedInOrder(commands);
    for (auto _ : state) {
        const auto composer = pushedInOrder(commands);
        if (composer->openedWexasList().size() != items.size()) {
            state.SkipWithError("items went missing");
            break;
        }
    }
}
BENCHMARK(BM_RecordingPushes)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("pushes")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A recording that shows one local web page after another, each probed as it enters: every
// command must get its page's findings (checked on the untimed pass), and no probe may be left
// running. Beside it (probed:0), the same items shown as pictures, which nothing probes.
void BM_RecordingLocalPages(benchmark::State& state)
{
    const bool probed = state.range(1) != 0;
    ZVKActionsStreamCommandList commands;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        auto page = command(ZVKActionsStreamCommandTypeCreate, float(i) / 1000, "page" + std::to_string(i));
        page->contentType = probed ? ZVKActionsStreamContentTypeHtml : ZVKActionsStreamContentTypeImage;
        page->resourceFullPath = "/docs/x/pages/p" + std::to_string(i) + ".html";
        commands.push_back(std::move(page));
    }
    const auto stream = pushedInOrder(commands)->fullActionsStreamCopy();
    if (stream->commands().size() != commands.size()
        || !std::all_of(stream->commands().begin(), stream->commands().end(),
            [&](const auto& recorded) { return (recorded->urlProperties != 0) == probed; }))
        return state.SkipWithError("a page's findings went missing");
    for (auto _ : state) {
        const auto composer = pushedInOrder(commands);
        if (composer->openedWexasList().size() != commands.size() || composer->runningPageChecks() != 0) {
            state.SkipWithError("a page went missing, or its probe stayed");
            break;
        }
    }
}
BENCHMARK(BM_RecordingLocalPages)
    ->ArgsProduct({ { 100000 }, { 1, 0 } })
    ->ArgNames({ "pages", "probed" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A frame source that makes nothing: the manager alone.
class IdleFrameSource : public ZVKOutputsManagerFrameSource {
public:
    void addListener(std::weak_ptr<ZVKOutputsManager>) override { }
    void removeListener(const ZVKOutputsManager*) override { }
    platform::Size outputVideoSize() const override { return { 1280, 720 }; }
    void setRunning(bool) override { }
};

// The host's pushes through the outputs manager, which keeps the commands of open items for the
// outputs added later: items created one after another, then closed in the same order.
void BM_ManagerPushesAndCloses(benchmark::State& state)
{
    const auto& items = ids(std::size_t(state.range(0)) / 2, false);
    ZVKActionsStreamCommandList commands;
    for (std::size_t i = 0; i < items.size(); ++i)
        commands.push_back(command(ZVKActionsStreamCommandTypeCreate, 0, items[i]));
    for (std::size_t i = 0; i < items.size(); ++i)
        commands.push_back(command(ZVKActionsStreamCommandTypeClose, 0, items[i]));
    const auto pushAll = [&] {
        const auto manager = ZVKOutputsManager::create(std::make_shared<IdleFrameSource>());
        for (const auto& pushed : commands)
            manager->pushActionsStreamCommand(pushed);
    };
    pushAll();
    for (auto _ : state)
        pushAll();
}
BENCHMARK(BM_ManagerPushesAndCloses)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("pushes")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The end of a clip in which every item lived 0.05 s: the stream is copied and cleaned (the
// short-lived items removed), its resources listed, and the next clip started.
void BM_ClipEndWithShortLivedItems(benchmark::State& state)
{
    const auto& items = ids(std::size_t(state.range(0)), false);
    const float clipDuration = float(items.size()) / 1000 + 1;
    for (auto _ : state) {
        ZVKOutputRealtimeActionsStreamComposer composer({ 1280, 720 }, ZVKActionsStreamVersion1_4);
        for (std::size_t i = 0; i < items.size(); ++i) {
            composer.pushCommand(command(ZVKActionsStreamCommandTypeCreate, float(i) / 1000, items[i]));
            composer.pushCommand(command(ZVKActionsStreamCommandTypeClose, float(i) / 1000 + 0.05f, items[i]));
        }
        const auto started = std::chrono::steady_clock::now();
        auto stream = composer.fullActionsStreamCopy();
        const auto removed
            = _ZVKActionsStreamOptimizer::optimizeActionStream(stream, ZVKTimeRange::newWithStartTime(0, clipDuration));
        benchmark::DoNotOptimize(stream->resourcesPaths());
        composer.resetToContainOnlyOpenedItems();
        benchmark::DoNotOptimize(composer.resourcesPathsForCurrentlyOpenedItems());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (!removed || removed->size() != 2 * items.size() || !stream->commands().empty()) {
            state.SkipWithError("the short-lived items are not all removed");
            break;
        }
    }
}
BENCHMARK(BM_ClipEndWithShortLivedItems)->Arg(100000)->ArgName("items")->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

// Memory freed stays with the process and each row makes an untimed pass first: otherwise only
// the rows at 1,000,000 pay for fresh pages (glibc maps large blocks anew each time, at tens of
// microseconds a page on some virtual machines), which would hide whether the work is linear.
int main(int argc, char** argv)
{
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
