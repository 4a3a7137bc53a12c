// The recorder against the ffmpeg command line on the same raw 1080p BGRA frames (preset, bitrate,
// key-frame interval, audio track and fragmented layout alike), the share output against a plain copy into shared
// memory, reading a recording's actions stream of 10,000 and of 100,000 commands, opening a
// document of 100,000 and of 1,000,000 items, and writing a stream of as many commands at one time.
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/outputs/ZVKInterprocessShareOutput.h"
#include "OrbiskCorvex/output/recorder/ZVKVideoRecorder.h"
#include "StreamWriting.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 150;
constexpr int kBitRate = 6000000;
constexpr int kKeyFrameInterval = 60;
const char* const kPresets[] = { "veryfast", "ultrafast" };

// Frames with moving content, so the encoder has work to do; made once.
const std::vector<platform::PixelBufferRef>& frames()
{
    static const std::vector<platform::PixelBufferRef> made = [] {
        std::vector<platform::PixelBufferRef> list;
        for (int i = 0; i < 30; ++i) {
            auto frame = platform::PixelBuffer::create(kWidth, kHeight);
            for (int y = 0; y < kHeight; ++y) {
                uint8_t* row = frame->baseAddress() + size_t(y) * size_t(frame->bytesPerRow());
                for (int x = 0; x < kWidth; ++x) {
                    row[x * 4] = uint8_t(x + i * 8);
                    row[x * 4 + 1] = uint8_t(y + i * 4);
                    row[x * 4 + 2] = uint8_t((x ^ y) + i);
                    row[x * 4 + 3] = 255;
                }
            }
            list.push_back(frame);
        }
        return list;
    }();
    return made;
}

std::filesystem::path scratch(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("bench_outputs_" + std::to_string(getpid()) + "_" + name);
}

void BM_RecorderEncode1080p(benchmark::State& state)
{
    const char* preset = kPresets[state.range(0)];
    const auto& pictures = frames();
    std::vector<float> silence(44100 / 30, 0.0f);
    for (auto _ : state) {
        const auto path = scratch("recorder.mp4");
        auto recorder = ZVKVideoRecorder::create(path,
            ZVKDictionary { { AVVideoWidthKey, kWidth }, { AVVideoHeightKey, kHeight },
                { AVVideoCompressionPropertiesKey,
                    ZVKDictionary { { AVVideoAverageBitRateKey, kBitRate },
                        { AVVideoMaxKeyFrameIntervalKey, kKeyFrameInterval },
                        { ZVKVideoEncoderPresetKey, preset } } } },
            ZVKDictionary { { AVSampleRateKey, 44100 }, { AVNumberOfChannelsKey, 1 } });
        const auto start = std::chrono::steady_clock::now();
        recorder->startRecording();
        // The longest any append kept its caller (the mixer's threads must never wait on x264).
        std::chrono::steady_clock::duration longestAppend {};
        auto timed = [&](auto&& append) {
            const auto before = std::chrono::steady_clock::now();
            append();
            longestAppend = std::max(longestAppend, std::chrono::steady_clock::now() - before);
        };
        for (int i = 0; i < kFrames; ++i) {
            auto audio = platform::SampleBuffer::createAudioCopying(
                platform::makeLinearPcmFormat(44100, 1, platform::PcmSampleType::float32, true), silence.data(),
                silence.size() * 4, int64_t(silence.size()), platform::MediaTime::zero());
            timed([&] { recorder->appendAudioBuffer(audio.get()); });
            // Offered again while the writer's queue is full, as a paced source would.
            const int before = recorder->recordedFramesCount();
            while (recorder->recordedFramesCount() == before) {
                timed([&] { recorder->appendPixelBuffer(pictures[size_t(i) % pictures.size()].get()); });
                if (recorder->recordedFramesCount() == before)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        std::promise<void> finished;
        recorder->finalizeRecordingWithCompletionHandler([&] { finished.set_value(); });
        finished.get_future().wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["fps"] = double(kFrames) / seconds;
        state.counters["longest_append_ms"] = std::chrono::duration<double, std::milli>(longestAppend).count();
        std::filesystem::remove(path);
    }
}
BENCHMARK(BM_RecorderEncode1080p)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("preset")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

// The same frames read by the ffmpeg command line from a file, as a user's command would (a
// pipe from this process would make ffmpeg wait on it, on the same cores), with the same silent
// mono AAC track and the recorder's layout: the index with the first fragment, a fragment a second.
// The silence is made inside the filter graph: as a second input (lavfi) it would cost ffmpeg a
// fifth to a third more time, which the recorder, making its silence in memory, never pays.
void BM_FfmpegEncode1080p(benchmark::State& state)
{
    const char* preset = kPresets[state.range(0)];
    const auto& pictures = frames();
    const auto raw = scratch("frames.raw");
    {
        std::ofstream out(raw, std::ios::binary);
        for (const auto& frame : pictures)
            for (int y = 0; y < kHeight; ++y)
                out.write(
                    reinterpret_cast<const char*>(frame->baseAddress() + size_t(y) * size_t(frame->bytesPerRow())),
                    std::streamsize(kWidth) * 4);
    }
    static_assert(kFrames % 30 == 0, "the file holds 30 frames, looped");
    for (auto _ : state) {
        const auto path = scratch("ffmpeg.mp4");
        const std::string command
            = "ffmpeg -v error -nostdin -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -stream_loop "
            + std::to_string(kFrames / int(pictures.size()) - 1) + " -i '" + raw.string()
            + "' -filter_complex 'anullsrc=r=44100:cl=mono:d=" + std::to_string(kFrames / 30)
            + "[silence]' -map 0:v -map '[silence]' -c:v libx264 -preset " + std::string(preset) + " -b:v "
            + std::to_string(kBitRate) + " -g " + std::to_string(kKeyFrameInterval)
            + " -pix_fmt yuv420p -c:a aac -b:a 128000"
            + " -movflags +empty_moov+delay_moov+default_base_moof -frag_duration 1000000 -y '" + path.string() + "'";
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["fps"] = double(kFrames) / seconds;
        std::filesystem::remove(path);
    }
    std::filesystem::remove(raw);
}
BENCHMARK(BM_FfmpegEncode1080p)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("preset")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

void BM_ShareOutputFrame1080p(benchmark::State& state)
{
    auto output = ZVKInterprocessShareOutput::create("bench", "bench" + std::to_string(getpid()));
    const auto& pictures = frames();
    size_t i = 0;
    for (auto _ : state)
        output->appendPixelBuffer(pictures[i++ % pictures.size()].get());
    state.counters["ms"] = benchmark::Counter(
        double(state.iterations()) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShareOutputFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A plain copy of the same frames into a mapped shared-memory segment.
void BM_PlainShmCopy1080p(benchmark::State& state)
{
    const std::string name = "/bench_outputs_copy_" + std::to_string(getpid());
    const size_t size = size_t(kWidth) * kHeight * 4 + 64;
    const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
        state.SkipWithError("no shared memory");
        return;
    }
    auto* memory = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    const auto& pictures = frames();
    size_t i = 0;
    for (auto _ : state) {
        const auto& frame = *pictures[i++ % pictures.size()];
        std::memcpy(memory + 64, frame.baseAddress(), size_t(frame.bytesPerRow()) * kHeight);
        benchmark::ClobberMemory();
    }
    munmap(memory, size);
    shm_unlink(name.c_str());
    state.counters["ms"] = benchmark::Counter(
        double(state.iterations()) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainShmCopy1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Command `i` of a stream of views a hundred commands each: created at `created` of them,
// moved, and removed at the last.
std::shared_ptr<ZVKActionsStreamCommand> viewCommand(std::int64_t i, std::int64_t created)
{
    auto command = std::make_shared<ZVKActionsStreamCommand>(std::string("/docs/x"), "view" + std::to_string(i / 100));
    command->commandType = i % 100 == created ? ZVKActionsStreamCommandTypeCreate
        : i % 100 == 99                       ? ZVKActionsStreamCommandTypeClose
                                              : ZVKActionsStreamCommandTypeMove;
    command->contentType = ZVKActionsStreamContentTypeImage;
    command->resourceFullPath = "/docs/x/picture" + std::to_string(i / 100 % 20) + ".png";
    command->transform = { 0.5, 0, 0, 0.5, double(i % 7) / 10.0, -0.25 };
    return command;
}

// A recording's stream: views created, moved thirty times a second for a while, and removed.
std::string actionsStreamText(std::int64_t count)
{
    auto stream = std::make_shared<ZVKActionsStream>(ZVKActionsStreamVersion1_4);
    for (std::int64_t i = 0; i < count; ++i) {
        auto command = viewCommand(i, 0);
        command->time = float(i) / 30.0f;
        stream->pushCommand(command);
    }
    return stream->serializeToString();
}

// Reading is linear in the number of commands: ten times the commands, about ten times the time.
void BM_ReadActionsStream(benchmark::State& state)
{
    const std::string text = actionsStreamText(state.range(0));
    for (auto _ : state) {
        const auto stream = ZVKActionsStream::deserializeFromActionsStreamString(text, std::string("/docs/x"));
        if (!stream || std::int64_t(stream->commands().size()) != state.range(0))
            return state.SkipWithError("the stream does not read back");
        benchmark::DoNotOptimize(stream.get());
    }
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_ReadActionsStream)->Arg(10000)->Arg(100000)->ArgName("commands")->Unit(benchmark::kMillisecond);

// The larger documents below are measured on a warm heap as the smaller ones are: memory freed
// stays with the process and an untimed pass comes first. Otherwise only the larger size pays
// for fresh pages (glibc maps large blocks anew each time), which costs tens of microseconds a
// page on some virtual machines and would hide whether the work itself is linear.
void keepFreedMemory()
{
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

// Opening a document takes the names of the resources its stream uses (those an item shows at
// two times): each item and path once, linear in the number of distinct items. Every command
// here has an item of its own; the first twenty items are closed again.
void BM_OpenDocumentWithDistinctIds(benchmark::State& state)
{
    const auto folder = scratch("document_" + std::to_string(state.range(0)));
    std::filesystem::create_directories(folder);
    {
        // Short texts, so that a million commands stay within the size a stream file may have.
        ZVKActionsStream stream(ZVKActionsStreamVersion1_0);
        const auto add = [&](ZVKActionsStreamCommandType type, std::int64_t item, float time) {
            auto command = std::make_shared<ZVKActionsStreamCommand>(folder.string(), "i" + std::to_string(item));
            command->commandType = type;
            command->contentType = ZVKActionsStreamContentTypeImage;
            command->time = time;
            command->resourceFullPath = (folder / ("p" + std::to_string(item % 20) + ".png")).string();
            stream.pushCommand(command);
        };
        for (std::int64_t i = 0; i < state.range(0); ++i)
            add(ZVKActionsStreamCommandTypeCreate, i, float(i % 1000) / 10.0f);
        for (std::int64_t i = 0; i < 20; ++i)
            add(ZVKActionsStreamCommandTypeClose, i, 100.0f + float(i));
        std::ofstream(folder / "actions.xml") << stream.serializeToString();
        std::ofstream(folder / "info.xml") << "<performance><actions>actions.xml</actions>"
                                              "<video duration=\"10\">video.mp4</video></performance>";
    }
    keepFreedMemory();
    benchmark::DoNotOptimize(ZVKOrbisk::createWithOrbiskDirectory(folder.string()));
    for (auto _ : state) {
        const auto document = ZVKOrbisk::createWithOrbiskDirectory(folder.string());
        if (!document || !document->resourcesNames() || document->resourcesNames()->size() != 20) {
            state.SkipWithError("the document does not open with its resources");
            break;
        }
        benchmark::DoNotOptimize(document.get());
    }
    state.counters["bytes"] = double(std::filesystem::file_size(folder / "actions.xml"));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OpenDocumentWithDistinctIds)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("commands")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Writing sorts the stream: items laid out all at one time (a move ahead of each create, as an
// edit may leave them), so that every command lies within 0.1 s of every other.
void BM_WriteActionsStreamAtOneTime(benchmark::State& state)
{
    ZVKActionsStreamCommandList commands;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        commands.push_back(viewCommand(i, 1));
    keepFreedMemory();
    timeStreamWriting(state, commands);
}
BENCHMARK(BM_WriteActionsStreamAtOneTime)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("commands")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
