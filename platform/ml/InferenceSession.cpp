/*
 * Opens a model file on the backend that suits it and checks that it fits before handing out a
 * session. openChecked settles the precision, reads the model, checks it against manifest and
 * contract, then tries the lowered plan on oneDNN or XNNPACK, in int8 first where that applies,
 * and falls back to OpenCV DNN only for graphs the lowering does not support. Both open and
 * calibrateActivationRanges run inside guarded, which turns exceptions into errors. The rest are
 * helpers: a core count, default answers for backends and a PSNR measure.
 */
#include "platform/ml/InferenceSession.h"

#include "platform/core/Logger.h"
#include "platform/ml/ConvolutionPlan.h"
#include "platform/ml/CpuQuota.h"
#include "platform/ml/DnnlSession.h"
#include "platform/ml/ModelContract.h"
#include "platform/ml/OnnxModel.h"
#include "platform/ml/OpenCvDnnSession.h"
#include "platform/ml/XnnpackSession.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <sched.h>

namespace platform::ml {

namespace {

const Logger& logger()
{
    static const Logger instance("InferenceSession");
    return instance;
}

Error loadError(const std::string& what)
{
    return Error { "platform.ml.InferenceSession", 1, QString::fromStdString(what) };
}

// Batch-1 shapes to prove the model with; free spatial sizes come from the manifest's first input
// size. Empty when a size stays unknown.
std::vector<std::vector<int64_t>> probeShapes(const OnnxModel& model, const ModelManifest& manifest)
{
    std::vector<std::vector<int64_t>> shapes;
    for (const auto& input : model.inputs()) {
        std::vector<int64_t> shape = input.shape;
        shape[0] = 1;
        if (shape.size() == 4 && !manifest.inputSizes.empty()) {
            if (shape[2] < 0)
                shape[2] = manifest.inputSizes.front().second;
            if (shape[3] < 0)
                shape[3] = manifest.inputSizes.front().first;
        }
        for (int64_t dim : shape) {
            // One size still unknown drops the shapes of all inputs, since a run needs every
            // input; openChecked then leaves out the shape check.
            if (dim < 0)
                return {};
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

Result<void> checkOutputShapes(const OnnxModel& model, const std::vector<std::vector<int64_t>>& actual)
{
    for (size_t i = 0; i < model.outputs().size() && i < actual.size(); ++i) {
        const auto& declared = model.outputs()[i].shape;
        bool same = declared.size() == actual[i].size();
        // Starts at 1 because the batch was set to 1 for the probe and may differ from the
        // declared one. A negative size matches anything: [-1, 3, -1, 224] accepts [1, 3, 640,
        // 224] and refuses [1, 3, 640, 256].
        for (size_t d = 1; same && d < declared.size(); ++d)
            same = declared[d] < 0 || declared[d] == actual[i][d];
        if (!same) {
            return loadError(model.fileName() + ": output \"" + model.outputs()[i].name + "\" comes out as "
                + shapeText(actual[i]) + " but the model declares " + shapeText(declared));
        }
    }
    return {};
}

} // namespace

int availableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int allowed = sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
    // Read once: a process's control groups seldom change while it runs.
    static const int quota = cgroupCpuQuota();
    // A quota of 0 or less sets no limit: 8 allowed cores with a quota of 2 give 2, with a quota
    // of 0 they give 8. The affinity is asked for again at each call, and counts as one core if it
    // cannot be read.
    return quota > 0 ? std::min(allowed, quota) : allowed;
}

Result<std::vector<std::vector<int64_t>>> InferenceSession::outputShapes(const std::vector<std::vector<int64_t>>&)
{
    return loadError(std::string(backendName()) + " runs the shapes it was compiled for only");
}

Result<std::unique_ptr<InferenceSession>> InferenceSession::sibling(const SessionOptions&)
{
    return loadError(std::string(backendName()) + " does not share its weights with another session");
}

Precision effectivePrecision(const SessionOptions& options, const ModelManifest& manifest)
{
    // An explicit choice is returned even where the backend cannot honour it; openChecked deals
    // with int8 on OpenCV DNN by running fp32.
    if (options.precision != Precision::Auto)
        return options.precision;
    const bool calibrated = !manifest.activationRanges.empty() || !manifest.activationScales.empty();
    return calibrated && options.backend != Backend::OpenCvDnn ? Precision::Int8 : Precision::Fp32;
}

namespace {

// The route of each precision, said once a process.
void logRouteChoice(Precision precision, bool onednn, const std::string& why)
{
    static std::mutex mutex;
    static std::set<Precision> told;
    std::lock_guard lock(mutex);
    // insert reports false for a precision already told, and the lock makes that test and the
    // entry one step for sessions opened on several threads.
    if (!told.insert(precision).second)
        return;
    logger().logInfo(
        QStringLiteral("%1 models run on %2 on this processor: %3")
            .arg(precision == Precision::Int8 ? QStringLiteral("int8") : QStringLiteral("float32"),
                onednn ? QStringLiteral("oneDNN") : QStringLiteral("XNNPACK"), QString::fromStdString(why)));
}

// The lowered plan on oneDNN or XNNPACK: the one asked for, else the faster for the precision here.
// A plan oneDNN cannot run goes to XNNPACK unless oneDNN was asked for.
Result<std::unique_ptr<InferenceSession>> openLowered(
    std::shared_ptr<const OnnxModel> model, const ModelManifest& manifest, const SessionOptions& options)
{
    std::string why;
    // Asks by precision, so Auto must have been resolved before; openChecked does that. The answer
    // counts only while the backend is Auto.
    const bool preferred = DnnlSession::preferredFor(options.precision, &why);
    if (options.backend == Backend::OneDnn || (options.backend == Backend::Auto && preferred)) {
        if (options.backend == Backend::Auto)
            logRouteChoice(options.precision, true, why);
        auto session = DnnlSession::create(model, manifest, options);
        // The lowering's refusals hold for XNNPACK too; a step oneDNN alone refuses does not.
        if (session || options.backend == Backend::OneDnn || session.error().code != DnnlSession::notAvailable)
            return session;
        logger().logInfo(QString::fromStdString(model->fileName() + ": runs on XNNPACK: ") + session.error().message);
    } else if (options.backend == Backend::Auto) {
        logRouteChoice(options.precision, false, why);
    }
    // Reached when XNNPACK was asked for, when oneDNN is not preferred, and when oneDNN alone
    // refused the model.
    return XnnpackSession::create(model, manifest, options);
}

Result<std::unique_ptr<InferenceSession>> openChecked(const ModelFile& file, const SessionOptions& requested)
{
    SessionOptions options = requested;
    // The later tests compare with Int8, so the copy carries the resolved precision rather than
    // Auto.
    options.precision = effectivePrecision(requested, file.manifest);
    if (options.maxBatch < 1)
        return loadError("maxBatch must be at least 1");
    auto read = OnnxModel::read(file);
    if (!read)
        return read.error();
    std::shared_ptr<const OnnxModel> model = read.value();
    const std::string manifestName
        = file.manifestPath.empty() ? file.name + ".json" : file.manifestPath.filename().string();
    auto manifestOk = ModelContract::checkManifest(
        model->fileName(), model->inputs(), model->outputs(), file.manifest, manifestName);
    if (!manifestOk)
        return manifestOk.error();
    auto contractOk = ModelContract::checkNamed(file.name, model->fileName(), model->inputs(), model->outputs());
    if (!contractOk)
        return contractOk.error();

    std::unique_ptr<InferenceSession> session;
    if (options.backend != Backend::OpenCvDnn) {
        auto lowered = openLowered(model, file.manifest, options);
        // Any int8 failure leads to a second try, whatever its code. Its result replaces the
        // first, so the tests below judge the fp32 error.
        if (!lowered && options.precision == Precision::Int8) {
            // Uncalibrated values, or scales that cannot requantise: fp32 rather than guesses.
            logger().logInfo(QString::fromStdString(model->fileName() + ": int8 is not available, running fp32: ")
                + lowered.error().message);
            SessionOptions fp32 = options;
            fp32.precision = Precision::Fp32;
            lowered = openLowered(model, file.manifest, fp32);
        }
        if (lowered) {
            session = std::move(lowered.value());
        } else if (options.backend == Backend::Xnnpack || options.backend == Backend::OneDnn
            || lowered.error().code != ConvolutionPlan::unsupportedGraph) {
            // Only an unsupported graph under Auto goes on to OpenCV DNN; other errors, or a
            // backend asked for by name, end here.
            return lowered.error();
        } else {
            logger().logInfo(
                QString::fromStdString(model->fileName() + ": runs on OpenCV DNN: ") + lowered.error().message);
        }
    } else if (options.precision == Precision::Int8) {
        logger().logInfo(
            QString::fromStdString(model->fileName() + ": int8 runs on XNNPACK or oneDNN only, running fp32"));
    }
    if (session)
        return session; // the lowering computed and checked every shape
    const auto probe = probeShapes(*model, file.manifest);
    auto reference = OpenCvDnnSession::create(model, options);
    if (!reference)
        return reference.error();
    if (!probe.empty()) {
        auto shapes = static_cast<OpenCvDnnSession&>(*reference.value()).outputShapes(probe);
        if (!shapes)
            return shapes.error();
        auto shapesOk = checkOutputShapes(*model, shapes.value());
        if (!shapesOk)
            return shapesOk.error();
    }
    session = std::move(reference.value());
    return session;
}

// The last guard of the boundary: nothing a model file makes a library throw leaves it.
template <typename Call> auto guarded(const ModelFile& file, Call call) -> decltype(call())
{
    // The return type is the call's own Result, so one wrapper serves both callers and loadError
    // converts to either. The second handler takes what does not derive from std::exception.
    try {
        return call();
    } catch (const std::exception& error) {
        return loadError(file.displayName() + ": cannot be loaded: " + error.what());
    } catch (...) {
        return loadError(file.displayName() + ": cannot be loaded");
    }
}

} // namespace

Result<std::unique_ptr<InferenceSession>> open(const ModelFile& file, const SessionOptions& options)
{
    return guarded(file, [&] { return openChecked(file, options); });
}

} // namespace platform::ml

namespace platform::ml {

Result<std::map<std::string, std::pair<float, float>>> calibrateActivationRanges(
    const ModelFile& file, const std::vector<std::vector<Tensor>>& samples, const SessionOptions& options)
{
    // The return type is spelled out because the two returns differ, an error and a Result, and a
    // lambda cannot deduce one type from them.
    return guarded(file, [&]() -> Result<std::map<std::string, std::pair<float, float>>> {
        auto read = OnnxModel::read(file);
        if (!read)
            return read.error();
        return XnnpackSession::calibrate(read.value(), samples, options);
    });
}

double peakSignalToNoiseRatio(std::span<const float> reference, std::span<const float> test, double peak)
{
    if (reference.size() != test.size() || reference.empty())
        return 0;
    double squares = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double d = double(reference[i]) - double(test[i]);
        squares += d * d;
    }
    // Comes before the logarithm because one NaN or infinite value spoils the whole sum; an
    // infinite sum would otherwise come out as minus infinity dB.
    if (!std::isfinite(squares))
        return 0;
    if (squares == 0)
        return std::numeric_limits<double>::infinity();
    // The peak squared over the mean squared difference, in dB: four values with one off by 0.1 at
    // peak 1 give 10 log10(4 / 0.01), about 26 dB.
    return 10.0 * std::log10(peak * peak * double(reference.size()) / squares);
}

} // namespace platform::ml
