// One frame of the lip-sync model per iteration, for each backend, at the cores this process may
// use (run under `taskset -c 0` / `taskset -c 0,1` for one and two cores), plus the audio features
// of one frame. The model has the lip-sync generator's layer shapes and random weights; it is
// written into the build folder on first use by tools/make_lipsync_bench_model.py.
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/OpenCvDnnSession.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

using namespace platform::ml;

namespace {

std::filesystem::path benchModel()
{
    const std::filesystem::path model = std::filesystem::path(KALVO_BINARY_DIR) / "lipsync_bench.onnx";
    if (std::filesystem::exists(model))
        return model;
    // The tool sits beside the checkout (../shared/tools); a worktree is one level deeper.
    for (const char* up : { "..", "../.." }) {
        const std::filesystem::path tool
            = std::filesystem::path(KALVO_SOURCE_DIR) / up / "shared" / "tools" / "make_lipsync_bench_model.py";
        if (!std::filesystem::exists(tool))
            continue;
        const std::string command = "/usr/bin/python3 '" + tool.string() + "' '" + model.string() + "'";
        return std::system(command.c_str()) == 0 ? model : std::filesystem::path {};
    }
    return {};
}

InferenceSession* session(Backend backend, int maxBatch)
{
    static std::map<std::pair<Backend, int>, std::unique_ptr<InferenceSession>> sessions;
    auto& slot = sessions[{ backend, maxBatch }];
    if (!slot) {
        ModelFile file;
        file.name = "Wav2LipOriginal";
        file.onnxPath = benchModel();
        if (file.onnxPath.empty())
            return nullptr;
        auto opened = open(file, SessionOptions { .backend = backend, .maxBatch = maxBatch });
        if (!opened) {
            fprintf(stderr, "%s\n", opened.error().message.toStdString().c_str());
            return nullptr;
        }
        slot = std::move(opened.value());
    }
    return slot.get();
}

void lipSyncFrame(benchmark::State& state, Backend backend)
{
    const int64_t batch = state.range(0);
    InferenceSession* model = session(backend, int(batch));
    if (!model) {
        state.SkipWithError("no benchmark model (needs ../shared/tools/make_lipsync_bench_model.py)");
        return;
    }
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(0, 1);
    std::vector<float> mels(size_t(batch * 80 * 16)), face(size_t(batch * 3 * 96 * 96)), mask(face.size()),
        output(face.size());
    for (auto* buffer : { &mels, &face, &mask }) {
        for (float& v : *buffer)
            v = value(random);
    }
    std::vector<Tensor> in { Tensor { "mels", mels, { batch, 1, 80, 16 } },
        Tensor { "face_image", face, { batch, 3, 96, 96 } }, Tensor { "mask_image", mask, { batch, 3, 96, 96 } } };
    std::vector<Tensor> out { Tensor { "output", output, { batch, 3, 96, 96 } } };
    for (auto _ : state) {
        auto ran = model->run(in, out);
        if (!ran) {
            state.SkipWithError(ran.error().message.toStdString().c_str());
            return;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations() * batch), benchmark::Counter::kIsRate);
    state.counters["threads"] = sessionThreads(SessionOptions {});
}

void melChunk(benchmark::State& state)
{
    kalvo::AudioFeatureExtractor extractor(
        state.range(0) ? kalvo::AudioConstants::hd() : kalvo::AudioConstants::original());
    std::vector<float> window(4800);
    for (size_t i = 0; i < window.size(); ++i)
        window[i] = float(0.3 * std::sin(double(i) * 0.07) + 0.1 * std::sin(double(i) * 0.9));
    std::vector<float> chunk(size_t(80 * extractor.constants().mel_step_size));
    for (auto _ : state) {
        auto made = extractor.melChunk(window, chunk);
        benchmark::DoNotOptimize(chunk.data());
        if (!made)
            state.SkipWithError("feature extraction failed");
    }
}

} // namespace

BENCHMARK_CAPTURE(lipSyncFrame, xnnpack, Backend::Xnnpack)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(lipSyncFrame, opencv_dnn, Backend::OpenCvDnn)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(melChunk)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
