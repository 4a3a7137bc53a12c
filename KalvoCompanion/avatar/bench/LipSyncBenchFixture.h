#pragma once

// The speech-to-lips benchmark's lip-sync material: the full-size benchmark model's session and the
// program's lanes for the cores the process may use, over a written companion cache, with the
// memory each took.
#include "KalvoCompanion/avatar/LipSyncCalibration.h"
#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "KalvoCompanion/avatar/Wav2LipModelManager.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "platform/core/ProcessHeap.h"
#include "platform/ml/InferenceSession.h"
#include "testing/LipSyncBenchModel.h"

#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace kalvo::bench {

// The process's proportional set size: a page mapped at two addresses counts once.
inline double proportionalMegabytes()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Pss:", 0) == 0)
            return double(std::atol(line.c_str() + 4)) / 1e3;
    return 0;
}

// The model made `times` slower: each run runs it that many times, so the player's plan for lanes
// that cannot make a frame every tick is measured on any machine (KALVO_BENCH_MODEL_SLOWDOWN=3).
class SlowedSession final : public platform::ml::InferenceSession {
public:
    SlowedSession(std::unique_ptr<platform::ml::InferenceSession> inner, int times)
        : m_inner(std::move(inner))
        , m_times(times)
    {
    }
    const std::vector<platform::ml::TensorDesc>& inputs() const override { return m_inner->inputs(); }
    const std::vector<platform::ml::TensorDesc>& outputs() const override { return m_inner->outputs(); }
    std::string_view backendName() const override { return m_inner->backendName(); }
    platform::Result<void> run(std::span<const platform::ml::Tensor> in, std::span<platform::ml::Tensor> out) override
    {
        for (int k = 1; k < m_times; ++k) {
            if (auto ran = m_inner->run(in, out); !ran)
                return ran;
        }
        return m_inner->run(in, out);
    }
    platform::Result<std::unique_ptr<InferenceSession>> sibling(const platform::ml::SessionOptions& options) override
    {
        auto made = m_inner->sibling(options);
        if (!made)
            return made.error();
        return std::unique_ptr<InferenceSession>(std::make_unique<SlowedSession>(std::move(made.value()), m_times));
    }
    void onEachThread(const std::function<void(size_t index)>& task) override { m_inner->onEachThread(task); }

private:
    std::unique_ptr<platform::ml::InferenceSession> m_inner;
    int m_times;
};

struct Fixture {
    QTemporaryDir dir;
    QStringList urls;
    std::shared_ptr<LipSyncMaterial> material;
    std::string modelName;
    double int8Psnr = 0; // int8 faces against fp32's on held-out windows
    int threads = 0; // the model's
    int lanes = 0; // the player's lanes (single-threaded sessions making frames side by side)
    int slowdown = 1; // runs of the model a frame
    // Proportional memory (each page once however often it is mapped) the full session and its
    // warm-up took, and what the lanes added to it.
    double sessionMegabytes = 0;
    double lanesMegabytes = 0;

    explicit Fixture(bool int8)
    {
        // Full HD frames with a face of a usual size, as a companion video gives.
        urls = testing_support::writeLipSyncCache(dir.filePath("cache"), 25, 0, QSize(1920, 1080));
        platform::ml::ModelFile file;
        file.name = originalModelName;
        file.onnxPath = testing_support::lipSyncBenchModel().value();
        modelName = file.onnxPath.filename().string();
        // KALVO_BENCH_BACKEND=opencv, xnnpack or onednn picks one; the automatic choice otherwise.
        platform::ml::SessionOptions options;
        const QByteArray backend = qgetenv("KALVO_BENCH_BACKEND");
        if (backend == "opencv")
            options.backend = platform::ml::Backend::OpenCvDnn;
        else if (backend == "xnnpack")
            options.backend = platform::ml::Backend::Xnnpack;
        else if (backend == "onednn")
            options.backend = platform::ml::Backend::OneDnn;
        options.precision = int8 ? platform::ml::Precision::Int8 : platform::ml::Precision::Fp32;
        // The program's thread count for the lip-sync model; KALVO_BENCH_THREADS=n sets another.
        options.threads = qEnvironmentVariableIntValue("KALVO_BENCH_THREADS");
        options = lipSyncSessionOptions(options);
        threads = options.threads;
        if (int8) {
            LipSyncCalibrationOptions calibration;
            calibration.windows = 24;
            calibration.minimumPsnr = 0; // random weights: the speed is measured, the PSNR reported
            auto calibrated = calibrateLipSync(
                file, dir.filePath("cache/wav2lip"), testing_support::speechSamples(16000 * 4), calibration);
            if (!calibrated)
                qFatal("%s", qPrintable(calibrated.error().message));
            file.manifest.activationRanges = calibrated.value().ranges;
            int8Psnr = calibrated.value().psnr;
        }
        platform::releaseFreeHeapMemory();
        const double beforeSession = proportionalMegabytes();
        auto session = platform::ml::open(file, options);
        if (!session)
            qFatal("%s", qPrintable(session.error().message));
        slowdown = std::max(qEnvironmentVariableIntValue("KALVO_BENCH_MODEL_SLOWDOWN"), 1);
        if (slowdown > 1)
            session = std::unique_ptr<platform::ml::InferenceSession>(
                std::make_unique<SlowedSession>(std::move(session.value()), slowdown));
        // The program's lanes for the cores this process may use.
        LipSyncModel model;
        model.session = std::move(session.value());
        model.manifest = file.manifest;
        model.secondsPerFrame = Wav2LipModelManager::warmUp(*model.session, true, 3);
        // The program gives the heap's free pages back once its model is loaded, lanes and all:
        // each figure is what stays held, not what was freed and kept.
        platform::releaseFreeHeapMemory();
        const double beforeLanes = proportionalMegabytes();
        sessionMegabytes = beforeLanes - beforeSession;
        if (qEnvironmentVariable("KALVO_BENCH_LANES") != QLatin1String("0"))
            openLipSyncLanes(model, file, true, options, platform::ml::availableCores());
        platform::releaseFreeHeapMemory();
        lanesMegabytes = proportionalMegabytes() - beforeLanes;
        lanes = int(model.lanes.size());
        modelName += std::string(" on ") + std::string(model.session->backendName());
        if (slowdown > 1)
            modelName += ", run " + std::to_string(slowdown) + " times a frame";
        auto made = lipSyncMaterial(model, dir.filePath("cache/wav2lip"), true);
        if (!made)
            qFatal("%s", qPrintable(made.error().message));
        material = std::move(made.value());
        material->folder = dir.filePath("cache");
        material->crops.assign(size_t(urls.size()), QRectF(810.5, 300.4, 300.6, 300.4));
        for (int n = 0; n < urls.size(); ++n)
            material->cropForFrame.push_back(n);
    }
};

// Each made on first use: a run of int8 alone builds no fp32 fixture.
inline Fixture& fixture(bool int8 = false)
{
    if (!int8) {
        static Fixture fp32Instance(false);
        return fp32Instance;
    }
    static Fixture int8Instance(true);
    return int8Instance;
}

} // namespace kalvo::bench
