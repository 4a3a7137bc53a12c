// Combining the actions streams and transcripts of an edit's clips, as a received document put
// into an edit or exported is: create/close pairs, items never closed, one item closed over and
// over, a long transcript, each at 100,000 and 1,000,000; and how soon a build ends once cancelled
// while it combines.
#include "CollidingIds.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionBuilder.h"
#include "OrbiskCorvex/output/optimizer/_ZVKActionsStreamOptimizer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Clip = std::shared_ptr<_ZVKVideoCompositionCreatorVideoData>;

// Item names of 32 bytes, which the combiner keeps as they are: distinct, or all of one
// std::hash value.
const std::vector<std::string>& itemIds(std::size_t count, bool colliding)
{
    return benchmarkIds(count, colliding, 32, xmlIdByte);
}

ZVKActionsStreamCommandRef command(ZVKActionsStreamCommandType type, float time, const std::string& item)
{
    auto made = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, item);
    made->commandType = type;
    made->time = time;
    made->contentType = ZVKActionsStreamContentTypeImage;
    made->resourceFullPath = "/media/picture" + std::to_string((unsigned char)item.back() % 20) + ".png";
    return made;
}

// One clip kept whole and placed at the start of the composition.
Clip clip(
    const ZVKActionsStreamCommandList& commands, double seconds, _ZVKVideoCompositionCreatorVideoData::Tracks tracks)
{
    auto stream = std::make_shared<ZVKActionsStream>(ZVKActionsStreamVersion1_4);
    stream->pushCommandsFromArray(commands);
    auto data = std::make_shared<_ZVKVideoCompositionCreatorVideoData>(
        nullptr, "clip", stream, std::move(tracks), 1.0f, std::weak_ptr<void> {});
    data->setTimeRanges({ _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartTime(0, seconds) });
    data->timeRangeInComposition = _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartTime(0, seconds);
    return data;
}

void combine(benchmark::State& state, const Clip& data)
{
    std::size_t combined = 0;
    // An untimed pass first, on a heap that keeps what it frees (see main).
    _ZVKActionsStreamOptimizer::combinedActionStreamForVideosData({ data }, ZVKActionsStreamVersion1_4, true, {});
    for (auto _ : state) {
        ZVKActionsStreamRef stream;
        _ZVKActionsStreamOptimizer::Tracks tracks;
        _ZVKActionsStreamOptimizer::combinedActionStreamForVideosData({ data }, ZVKActionsStreamVersion1_4, true,
            [&](ZVKActionsStreamRef made, const auto& kept, const auto&, auto) {
                stream = made;
                tracks = kept;
            });
        if (!stream)
            return state.SkipWithError("nothing combined");
        combined = stream->commands().size();
        for (const auto& track : tracks)
            if (const auto* text = dynamic_cast<const ZVKTextTrack*>(track.get()))
                combined += text->items().size();
    }
    state.counters["combined"] = double(combined);
}

// Every item created and closed a second later.
void BM_CombineCreateClosePairs(benchmark::State& state)
{
    const std::size_t items = std::size_t(state.range(0)) / 2;
    const auto& ids = itemIds(items, state.range(1));
    ZVKActionsStreamCommandList commands;
    for (std::size_t i = 0; i < items; ++i) {
        commands.push_back(command(ZVKActionsStreamCommandTypeCreate, float(i) / 100, ids[i]));
        commands.push_back(command(ZVKActionsStreamCommandTypeClose, float(i) / 100 + 1, ids[i]));
    }
    combine(state, clip(commands, double(items) / 100 + 2, {}));
}

// Items that stay open: the combiner closes each at the end of the clip.
void BM_CombineItemsNeverClosed(benchmark::State& state)
{
    const auto& ids = itemIds(std::size_t(state.range(0)), state.range(1));
    ZVKActionsStreamCommandList commands;
    for (std::size_t i = 0; i < ids.size(); ++i)
        commands.push_back(command(ZVKActionsStreamCommandTypeCreate, float(i) / 100, ids[i]));
    combine(state, clip(commands, double(ids.size()) / 100 + 1, {}));
}

// One item created once and closed at every later hundredth of a second.
void BM_CombineOneItemClosedRepeatedly(benchmark::State& state)
{
    const std::string& item = itemIds(1, false).front();
    ZVKActionsStreamCommandList commands { command(ZVKActionsStreamCommandTypeCreate, 0, item) };
    for (std::int64_t i = 1; i < state.range(0); ++i)
        commands.push_back(command(ZVKActionsStreamCommandTypeClose, float(i) / 100, item));
    combine(state, clip(commands, double(state.range(0)) / 100 + 1, {}));
}

// A transcript of one word every 0.3 s.
void BM_CombineTranscript(benchmark::State& state)
{
    ZVKTextTrack::Items words;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        words.push_back(ZVKTextTrackItem::create("w" + std::to_string(i), double(i) * 0.3, double(i) * 0.3 + 0.25,
            std::nullopt, nullptr, 0, { ZVKTextTrackItemAlternative::create("word" + std::to_string(i % 1000)) }));
    auto transcript = ZVKTextTrack::createWithLanguage("en", {}, nullptr, std::move(words));
    combine(state, clip({}, double(state.range(0)) * 0.3 + 1, { transcript }));
}

BENCHMARK(BM_CombineCreateClosePairs)
    ->ArgsProduct({ { 100000, 1000000 }, { 0, 1 } })
    ->ArgNames({ "commands", "colliding" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CombineItemsNeverClosed)
    ->ArgsProduct({ { 100000, 1000000 }, { 0, 1 } })
    ->ArgNames({ "commands", "colliding" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CombineOneItemClosedRepeatedly)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("commands")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CombineTranscript)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("words")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A five-second movie made once by the ffmpeg command line; empty without ffmpeg.
std::filesystem::path movie()
{
    static const std::filesystem::path made = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("bench_combine_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        const auto path = folder / "clip.mp4";
        const std::string command = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=s=64x48:r=25:d=5 -c:v libx264 "
                                    "-preset ultrafast -pix_fmt yuv420p "
            + path.string();
        std::atexit([] {
            std::filesystem::remove_all(
                std::filesystem::temp_directory_path() / ("bench_combine_" + std::to_string(getpid())));
        });
        return std::system(command.c_str()) == 0 ? path : std::filesystem::path();
    }();
    return made;
}

// A build of one clip holding create/close pairs, cancelled halfway through the time an
// uncancelled build takes: the time from the cancel to the completion.
void BM_BuildCancelledMidway(benchmark::State& state)
{
    if (movie().empty())
        return state.SkipWithError("no ffmpeg");
    const std::size_t items = std::size_t(state.range(0)) / 2;
    const auto& ids = itemIds(items, false);
    auto stream = std::make_shared<ZVKActionsStream>(ZVKActionsStreamVersion1_4);
    for (std::size_t i = 0; i < items; ++i) {
        const float time = 4.9f * float(i) / float(items);
        stream->pushCommand(command(ZVKActionsStreamCommandTypeCreate, time, ids[i]));
        stream->pushCommand(command(ZVKActionsStreamCommandTypeClose, time + 0.05f, ids[i]));
    }
    ZVKOrbiskCompositionBuilderParameters parameters;
    parameters.outputSize = { 64, 48 };
    parameters.actionsStreamVersion = ZVKActionsStreamVersion1_4;
    auto item = ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath(movie().string()));
    item->setRanges({ { platform::MediaTime::zero(), platform::MediaTime::make(5, 1) } });
    item->setActionsStream(stream);
    parameters.compositionItems = { item };
    // Seconds from the cancel (or the start, with none) to the completion.
    const auto build = [&](std::optional<Clock::duration> cancelAfter) {
        std::promise<void> done;
        auto finished = done.get_future();
        const auto started = Clock::now();
        const auto cancel
            = ZVKOrbiskCompositionBuilder::compositionWithParameters(parameters, [&](auto, auto) { done.set_value(); });
        auto from = started;
        if (cancelAfter) {
            finished.wait_until(started + *cancelAfter);
            from = Clock::now();
            cancel();
        }
        finished.wait();
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    const double whole = build(std::nullopt);
    const auto half = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(whole / 2));
    for (auto _ : state)
        state.SetIterationTime(build(half));
    state.counters["build_ms"] = whole * 1000;
}
BENCHMARK(BM_BuildCancelledMidway)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("commands")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace
