// One frame of the lip-sync model per iteration for OpenCV DNN, and XNNPACK and oneDNN each in fp32
// and int8, on 1 core, 2 cores and every core this process may use (each in its own child process
// pinned to the first N allowed CPUs, as `taskset -c 0,1` does; `--cores=2` runs one count only),
// plus the audio features of one frame. The model has the lip-sync generator's layer shapes and
// random weights; it is written into the build folder on first use by
// testing/models/make_lipsync_bench_model.py, and without it the benchmark refuses to run. Each figure carries the
// 1-minute load average at its end: the machine may be shared.
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/OpenCvDnnSession.h"
#include "testing/LipSyncBenchModel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::ml;

namespace {

// Seeded inputs of one batch: mels in [-4, 4], images in [0, 1].
struct Inputs {
    explicit Inputs(int64_t batch, unsigned seed = 1)
        : mels(size_t(batch * 80 * 16))
        , face(size_t(batch * 3 * 96 * 96))
        , mask(face.size())
        , output(face.size())
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> unit(0, 1), mel(-4, 4);
        for (float& v : mels)
            v = mel(random);
        for (auto* image : { &face, &mask }) {
            for (float& v : *image)
                v = unit(random);
        }
        in = { Tensor { "mels", mels, { batch, 1, 80, 16 } }, Tensor { "face_image", face, { batch, 3, 96, 96 } },
            Tensor { "mask_image", mask, { batch, 3, 96, 96 } } };
        out = { Tensor { "output", output, { batch, 3, 96, 96 } } };
    }
    Inputs(const Inputs&) = delete;

    std::vector<float> mels, face, mask, output;
    std::vector<Tensor> in, out;
};

// Activation ranges from fp32 runs over a few seeded inputs (random weights: any input will do).
const std::map<std::string, std::pair<float, float>>& calibratedRanges(const ModelFile& file)
{
    static std::map<std::string, std::pair<float, float>> ranges;
    if (ranges.empty()) {
        std::vector<std::unique_ptr<Inputs>> inputs;
        std::vector<std::vector<Tensor>> samples;
        for (unsigned seed = 100; seed < 104; ++seed) {
            inputs.push_back(std::make_unique<Inputs>(1, seed));
            samples.push_back(inputs.back()->in);
        }
        auto calibrated = calibrateActivationRanges(file, samples);
        if (calibrated)
            ranges = calibrated.value();
        else
            fprintf(stderr, "%s\n", calibrated.error().message.toStdString().c_str());
    }
    return ranges;
}

struct Route {
    Backend backend;
    Precision precision;
};

InferenceSession* session(Route route, int maxBatch)
{
    static std::map<std::tuple<Backend, Precision, int>, std::unique_ptr<InferenceSession>> sessions;
    auto& slot = sessions[{ route.backend, route.precision, maxBatch }];
    if (!slot) {
        ModelFile file;
        file.name = "Wav2LipOriginal";
        file.onnxPath = testing_support::lipSyncBenchModel().value();
        if (route.precision == Precision::Int8) {
            file.manifest.activationRanges = calibratedRanges(file);
            if (file.manifest.activationRanges.empty())
                return nullptr;
        }
        auto opened = open(
            file, SessionOptions { .backend = route.backend, .precision = route.precision, .maxBatch = maxBatch });
        if (!opened) {
            fprintf(stderr, "%s\n", opened.error().message.toStdString().c_str());
            return nullptr;
        }
        slot = std::move(opened.value());
    }
    return slot.get();
}

double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double loadAverage()
{
    double load[1] = { 0 };
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void lipSyncFrame(benchmark::State& state, Route route)
{
    const int64_t batch = state.range(0);
    InferenceSession* model = session(route, int(batch));
    if (!model) {
        state.SkipWithError("the model did not open");
        return;
    }
    Inputs inputs(batch);
    // The first run of a batch size builds its runtimes (or lanes): not a frame's cost.
    if (auto warm = model->run(inputs.in, inputs.out); !warm) {
        state.SkipWithError(warm.error().message.toStdString().c_str());
        return;
    }
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        auto ran = model->run(inputs.in, inputs.out);
        if (!ran) {
            state.SkipWithError(ran.error().message.toStdString().c_str());
            return;
        }
        benchmark::DoNotOptimize(inputs.output.data());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations() * batch), benchmark::Counter::kIsRate);
    // Every thread's CPU time per frame: the work a frame costs, whatever else the machine runs.
    state.counters["cpu_ms"] = (processCpuSeconds() - cpuBefore) * 1000 / double(state.iterations() * batch);
    state.counters["threads"] = sessionThreads(SessionOptions {});
    state.counters["load1"] = loadAverage();
    if (route.precision == Precision::Int8 && model->backendName().ends_with("int8")) {
        // The output face against fp32's on the same inputs.
        InferenceSession* reference = session(Route { Backend::Xnnpack, Precision::Fp32 }, int(batch));
        Inputs expected(batch);
        if (reference && reference->run(expected.in, expected.out))
            state.counters["psnr_db"] = peakSignalToNoiseRatio(expected.output, inputs.output);
    }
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

// Pins this process to the first `cores` CPUs it may use; false when it may use fewer.
bool pinToCores(int cores)
{
    cpu_set_t allowed, pinned;
    CPU_ZERO(&allowed);
    CPU_ZERO(&pinned);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return false;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    }
    return taken == cores && sched_setaffinity(0, sizeof(pinned), &pinned) == 0;
}

int runBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace

BENCHMARK_CAPTURE(lipSyncFrame, opencv_dnn, Route { Backend::OpenCvDnn, Precision::Fp32 })
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(lipSyncFrame, xnnpack, Route { Backend::Xnnpack, Precision::Fp32 })
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(lipSyncFrame, xnnpack_int8, Route { Backend::Xnnpack, Precision::Int8 })
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(lipSyncFrame, onednn, Route { Backend::OneDnn, Precision::Fp32 })
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(lipSyncFrame, onednn_int8, Route { Backend::OneDnn, Precision::Int8 })
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(melChunk)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// --cores=1,2,all (the default) runs every benchmark once per core count, each in a child
// process pinned before any thread pool exists; the other arguments go to Google Benchmark.
int main(int argc, char** argv)
{
    std::string cores = "1,2,all";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cores=", 8) == 0)
            cores = argv[i] + 8;
        else
            args.push_back(argv[i]);
    }
    // Made or found before the children fork, and never replaced by another model.
    if (auto model = testing_support::lipSyncBenchModel(); !model) {
        fprintf(stderr, "bench_lipsync: %s\n", qPrintable(model.error().message));
        return 2;
    }
    int failed = 0;
    for (size_t start = 0; start <= cores.size();) {
        const size_t end = std::min(cores.find(',', start), cores.size());
        const std::string count = cores.substr(start, end - start);
        start = end + 1;
        const pid_t child = fork();
        if (child == 0) {
            const int n = count == "all" ? 0 : std::atoi(count.c_str());
            if (n > 0 && !pinToCores(n)) {
                fprintf(stderr, "cannot run on %d cores here\n", n);
                _exit(1);
            }
            printf("\n== %s cores: %d threads, load average %.2f\n", count.c_str(), sessionThreads(SessionOptions {}),
                loadAverage());
            fflush(stdout);
            int childArgc = int(args.size());
            std::vector<char*> childArgs = args;
            childArgs.push_back(nullptr);
            _exit(runBenchmarks(childArgc, childArgs.data()));
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    return failed ? 1 : 0;
}
