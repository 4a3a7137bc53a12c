/*
 * Measures a model's int8 activation ranges from frames it has run on, then decides whether its
 * int8 masks are close enough to its fp32 ones. startFor claims the model, offer copies spaced
 * frames on the caller's thread, and the last frame needed starts the worker that runs calibrate.
 * From then on offer returns early, so the worker reads m_frames without a lock. conclude
 * publishes the outcome under m_lock, where finished, wait and takeSession find it.
 */
#include "OrbiskGreenscreen/SegmentationCalibration.h"

#include "platform/core/Logger.h"

#include <QString>

#include <filesystem>
#include <iterator>
#include <set>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger instance("SegmentationCalibration");
    return instance;
}

// The models this process calibrates or has calibrated, pass or fail: two cameras do not measure
// one model twice, and a model that fails its check is reported once, not at every camera start.
// Process-wide on purpose; it lives in this library only.
struct Claims {
    std::mutex lock;
    std::set<std::string> models;
};

Claims& claims()
{
    static Claims instance;
    return instance;
}

// Two paths to one file, through a link or a relative part, must give one claim; a path that
// cannot be resolved is used as given.
std::string claimKey(const platform::ml::ModelFile& model)
{
    std::error_code error;
    const auto canonical = std::filesystem::weakly_canonical(model.onnxPath, error);
    return (error ? model.onnxPath : canonical).string();
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

} // namespace

std::unique_ptr<SegmentationCalibration> SegmentationCalibration::startFor(
    const platform::ml::ModelFile& model, std::string_view route, Shape shape)
{
    // Scales a user put in the manifest stay theirs; a model on OpenCV DNN has no int8 route.
    if (!model.manifest.activationRanges.empty() || !model.manifest.activationScales.empty()
        || (route != "XNNPACK" && route != "oneDNN"))
        return nullptr;
    {
        auto& all = claims();
        std::lock_guard lock(all.lock);
        // Looking up and claiming are one step under the lock, so of two cameras starting together
        // one gets the calibration.
        if (!all.models.insert(claimKey(model)).second)
            return nullptr;
    }
    return std::unique_ptr<SegmentationCalibration>(new SegmentationCalibration(model, std::move(shape)));
}

SegmentationCalibration::SegmentationCalibration(const platform::ml::ModelFile& model, Shape shape)
    : m_model(model)
    , m_shape(std::move(shape))
{
    m_frames.reserve(kFrames);
}

SegmentationCalibration::~SegmentationCalibration()
{
    // Set before the join, since the worker looks at it between steps.
    m_cancelled = true;
    // The join also makes the worker's unlocked write to m_concluded visible to the test below.
    if (m_worker.joinable())
        m_worker.join();
    // Nothing concluded (too few frames, or stopped midway): a later start of the model may try.
    if (!m_concluded) {
        auto& all = claims();
        std::lock_guard lock(all.lock);
        all.models.erase(claimKey(m_model));
    }
}

void SegmentationCalibration::offer(std::span<const float> input)
{
    // m_seen counts from 0, so calls 1, 7, 13 and so on are kept and the sixteenth frame comes
    // with call 91. The worker stays joinable after it has ended, so one object calibrates at most
    // once.
    if (m_worker.joinable() || m_seen++ % kFrameSpacing != 0)
        return;
    // Copied, because the caller refills its buffer for the next frame.
    m_frames.emplace_back(input.begin(), input.end());
    if (int(m_frames.size()) == kFrames)
        m_worker = std::thread([this] { calibrate(); });
}

// Null before the end, after a failed check, and on a second call, as the first moves the session
// out.
std::unique_ptr<platform::ml::InferenceSession> SegmentationCalibration::takeSession()
{
    std::lock_guard lock(m_lock);
    return std::move(m_session);
}

bool SegmentationCalibration::finished() const
{
    std::lock_guard lock(m_lock);
    return m_finished;
}

void SegmentationCalibration::wait()
{
    // Without a worker nothing would signal m_ended, and the wait would not end.
    if (!m_worker.joinable())
        return;
    std::unique_lock lock(m_lock);
    m_ended.wait(lock, [this] { return m_finished; });
}

// Turns each value back into a 0-255 pixel, applies the gain and normalises again, one colour
// plane at a time. With a scale of 1/255, mean 0 and std 1, an input of 0.8 is pixel 204; a gain
// of 1.6 makes it 326.4, clipped to 255 and stored as 1.0.
std::vector<float> SegmentationCalibration::exposed(const std::vector<float>& input, float gain) const
{
    const auto& manifest = m_model.manifest;
    const size_t plane = input.size() / 3;
    std::vector<float> result(input.size());
    for (size_t c = 0; c < 3; ++c) {
        const double scale = manifest.pixelScale, mean = manifest.mean[c], std = manifest.std[c];
        for (size_t i = c * plane; i < (c + 1) * plane; ++i) {
            const double pixel = std::clamp((double(input[i]) * std + mean) / scale * gain, 0.0, 255.0);
            result[i] = float((pixel * scale - mean) / std);
        }
    }
    return result;
}

// All masks of a session are appended to one list, so the result is a single PSNR over every
// pixel, not a mean of one figure per mask.
platform::Result<double> SegmentationCalibration::maskPsnr(platform::ml::InferenceSession& fp32,
    platform::ml::InferenceSession& int8, std::vector<std::vector<float>>& inputs) const
{
    using platform::ml::Tensor;
    std::vector<float> expected, actual, output(size_t(m_shape.maskWidth * m_shape.maskHeight));
    for (auto& input : inputs) {
        if (m_cancelled)
            return platform::Error { "OrbiskGreenscreen.SegmentationCalibration", 1, QStringLiteral("stopped") };
        const Tensor in { m_shape.input, input, { 1, 3, m_shape.height, m_shape.width } };
        Tensor out { m_shape.output, output, { 1, 1, m_shape.maskHeight, m_shape.maskWidth } };
        // Both sessions write into the same `output`; its values are stored as mask steps before
        // the next run overwrites them.
        for (auto [session, masks] : { std::pair { &fp32, &expected }, std::pair { &int8, &actual } }) {
            if (auto ran = session->run({ &in, 1 }, { &out, 1 }); !ran)
                return ran.error();
            for (float value : output)
                masks->push_back(float(maskStep(value)));
        }
    }
    return platform::ml::peakSignalToNoiseRatio(expected, actual, 255.0);
}

// Lowers its own thread's priority, then measures, checks, saves and opens in that order. Each way
// out goes through conclude, directly or by fail, or wait would block for good.
void SegmentationCalibration::calibrate()
{
    using namespace platform::ml;
    // The camera's own frames keep running meanwhile: this work takes one core, and yields it.
    setpriority(PRIO_PROCESS, pid_t(gettid()), 10);
    const std::string name = m_model.displayName();
    std::vector<std::vector<float>> calibration, heldOut;
    // Frames 3, 7, 11 and 15 are held out. The split is by frame, not by exposure, so that no
    // held-out frame has a darker or brighter copy among the measured ones: 12 frames give 36
    // inputs to measure and 4 give 12 to check.
    for (size_t i = 0; i < m_frames.size(); ++i) {
        for (const float gain : kExposures)
            (i % 4 == 3 ? heldOut : calibration).push_back(gain == 1.0f ? m_frames[i] : exposed(m_frames[i], gain));
    }
    const auto fail = [&](const QString& why) {
        logger().logInfo(text(name) + QStringLiteral(": stays on fp32: ") + why);
        conclude(nullptr);
    };
    // One frame's lights at a time, so that a camera stopping meanwhile waits for one step only;
    // the ranges are a plain [min, max], so the parts' ranges join exactly.
    ActivationRanges ranges;
    // The exposures of one frame were pushed one after another, so each step of three entries is
    // one frame.
    const size_t step = std::size(kExposures);
    for (size_t first = 0; first < calibration.size(); first += step) {
        if (m_cancelled)
            return conclude(nullptr);
        std::vector<std::vector<Tensor>> samples;
        for (size_t i = first; i < std::min(first + step, calibration.size()); ++i)
            samples.push_back({ Tensor { m_shape.input, calibration[i], { 1, 3, m_shape.height, m_shape.width } } });
        auto part = calibrateActivationRanges(m_model, samples, SessionOptions { .threads = 1 });
        if (!part)
            return fail(QStringLiteral("its int8 calibration failed: ") + part.error().message);
        // A value met before has its range widened: [0, 2] joined with [-1, 1] becomes [-1, 2].
        for (const auto& [value, range] : part.value()) {
            auto [at, added] = ranges.try_emplace(value, range);
            if (!added)
                at->second = { std::min(at->second.first, range.first), std::max(at->second.second, range.second) };
        }
    }
    coverPixelRange(ranges, m_shape.input, m_model.manifest);
    // Opened from the ranges in memory; they are saved further down, once the masks have passed.
    auto int8 = openInt8(m_model, ranges, 1);
    if (!int8)
        return fail(int8.error().message);
    // A session of its own, as the caller's keeps running camera frames.
    auto fp32
        = open(m_model, SessionOptions { .backend = Backend::Xnnpack, .precision = Precision::Fp32, .threads = 1 });
    if (!fp32)
        return fail(QStringLiteral("its int8 calibration failed: ") + fp32.error().message);
    auto psnr = maskPsnr(*fp32.value(), *int8.value(), heldOut);
    // Comes before the test of psnr: a stop makes maskPsnr return an error, which must not be
    // logged as a failed calibration.
    if (m_cancelled)
        return conclude(nullptr);
    if (!psnr)
        return fail(QStringLiteral("its int8 calibration failed: ") + psnr.error().message);
    const QString measured = QStringLiteral("int8 with ranges from %1 camera frames gave masks %2 dB from fp32's on %3 "
                                            "others, each also darker and brighter (at least %4 dB needed)")
                                 .arg(m_frames.size() - m_frames.size() / 4)
                                 .arg(psnr.value(), 0, 'f', 1)
                                 .arg(m_frames.size() / 4)
                                 .arg(kMinimumPsnr, 0, 'f', 0);
    // Negated rather than written with <, so that a result that is not a number fails too.
    if (!(psnr.value() >= kMinimumPsnr))
        return fail(measured);

    const auto saved = saveActivationRanges(m_model, ranges, activationRangesCacheFolder());
    // m_model is const, so the ranges go into a copy, and the session gets them even when saving
    // failed.
    ModelFile calibrated = m_model;
    calibrated.manifest.activationRanges = ranges;
    // The caller's route from now on: the default options, as it opened the model.
    auto session = open(calibrated, SessionOptions {});
    if (m_cancelled)
        return conclude(nullptr);
    if (saved) {
        logger().logInfo(text(name) + QStringLiteral(": runs int8 from now on: ") + measured
            + QStringLiteral("; the ranges are in ") + text(saved.value().string()));
    } else {
        logger().logError(text(name) + QStringLiteral(": runs int8 until it stops (") + measured
            + QStringLiteral("), but its ranges could not be saved: ") + saved.error().message);
    }
    if (!session) {
        logger().logError(text(name) + QStringLiteral(": stays on fp32 until it stops: ") + session.error().message);
        return conclude(nullptr);
    }
    conclude(std::move(session.value()));
}

void SegmentationCalibration::conclude(std::unique_ptr<platform::ml::InferenceSession> session)
{
    // A stopped run is no result: the destructor then gives the claim back.
    m_concluded = !m_cancelled;
    {
        std::lock_guard lock(m_lock);
        // Set under the same lock as m_finished, so a caller that sees the work finished can take
        // the session at once.
        m_session = std::move(session);
        m_finished = true;
    }
    m_ended.notify_all();
}
