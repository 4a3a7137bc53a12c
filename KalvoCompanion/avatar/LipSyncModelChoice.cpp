/*
 * Opens the lip-sync models, times them on this machine and picks HD only when it is fast enough,
 * keeping the outcome for the whole process behind one mutex. The choice probes the HD model once
 * and, when it wins, stores the opened model with its lanes, so that a later request for that mode
 * finds it ready. Other models are opened, warmed up and stored on first request. A material is
 * then built from a model for one crop folder, without touching the shared state.
 */
#include "KalvoCompanion/avatar/LipSyncModelChoice.h"

#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "platform/core/Logger.h"
#include "platform/ml/SerializedSession.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace kalvo {

namespace {

// The mutex is held while a model is opened and warmed up, so a second caller waits and then finds
// the finished entry instead of opening the model again.
struct ChoiceState {
    std::mutex mutex;
    std::optional<LipSyncModelChoice> choice;
    // Keyed by mode alone: the options of the first call that opens a model hold for later callers
    // until the reset.
    std::map<VideoProcessingMode, LipSyncModel> models;
};

ChoiceState& state()
{
    static ChoiceState s;
    return s;
}

const platform::Logger& logger()
{
    static const platform::Logger log("AvatarPlayerView");
    return log;
}

QString backendText(const platform::ml::InferenceSession& session)
{
    return QString::fromUtf8(session.backendName().data(), qsizetype(session.backendName().size()));
}

// Which route a lip-sync model runs on and why, said once per model.
void logRoute(const char* name, const platform::ml::InferenceSession& session,
    const platform::ml::ModelManifest& manifest, const platform::ml::SessionOptions& options, double secondsPerFrame)
{
    // Read from the session that was opened, not from the options: the two differ when int8 was
    // asked for but could not be had, which the second branch below reports.
    const bool int8 = session.backendName().find("int8") != std::string_view::npos;
    QString why;
    if (int8)
        why = QStringLiteral("the calibrated activation ranges of its manifest");
    else if (platform::ml::effectivePrecision(options, manifest) == platform::ml::Precision::Int8)
        why = QStringLiteral("int8 was asked for but is not available, see above");
    else if (options.precision == platform::ml::Precision::Fp32)
        why = QStringLiteral("fp32 was asked for");
    else if (options.backend == platform::ml::Backend::OpenCvDnn)
        why = QStringLiteral("OpenCV DNN was asked for");
    else
        why = QStringLiteral("its manifest has no activation ranges; calibrate_lipsync makes them");
    logger().logInfo(
        QStringLiteral("Lip-sync model %1 runs on %2 in %3 (%4) with %5 threads, %6 ms per frame")
            .arg(QLatin1String(name), backendText(session), int8 ? QStringLiteral("int8") : QStringLiteral("fp32"), why)
            .arg(options.threads)
            .arg(secondsPerFrame * 1000, 0, 'f', 1));
}

// Shared by every player of the process: runs take turns.
SharedSession shareable(std::unique_ptr<platform::ml::InferenceSession> session)
{
    return std::make_shared<platform::ml::SerializedSession>(SharedSession(std::move(session)));
}

} // namespace

int lipSyncThreads(int cores)
{
    // Zero or a negative count gives 1, and eight cores still give 2.
    return std::clamp(cores, 1, 2);
}

platform::ml::SessionOptions lipSyncSessionOptions(platform::ml::SessionOptions options)
{
    // Only an unset count (zero or less) is replaced; an explicit one is kept, even above two.
    if (options.threads <= 0)
        options.threads = lipSyncThreads(platform::ml::availableCores());
    return options;
}

int lipSyncLaneThreads(int)
{
    return 1;
}

int lipSyncLanes(int cores)
{
    // One core gives no lanes, three give three, and eight are capped at four.
    return cores < 2 ? 0 : std::min(cores / lipSyncLaneThreads(cores), 4);
}

namespace {

// Warms the lanes up all at once (a session's first run sets it up; the median of three leaves
// it out) and gives their frame time as they run side by side: the cores share their caches and
// memory, and a frame takes longer than on one lane alone (two int8 lanes on two cores: 40-48 ms
// against 35).
double sideBySideSeconds(const std::vector<SharedSession>& lanes, bool isOriginal)
{
    // One slot per lane, sized beforehand, so the threads write without a lock.
    std::vector<double> seconds(lanes.size(), 0.0);
    {
        // The threads join at the end of this block, so every figure is in before the median is
        // taken.
        std::vector<std::jthread> threads;
        for (size_t k = 0; k < lanes.size(); ++k)
            threads.emplace_back([&, k] { seconds[k] = Wav2LipModelManager::warmUp(*lanes[k], isOriginal, 3); });
    }
    // Needs at least one lane. With an even number this takes the upper middle: of two lanes the
    // slower one, of four the third fastest.
    std::nth_element(seconds.begin(), seconds.begin() + long(seconds.size() / 2), seconds.end());
    return seconds[seconds.size() / 2];
}

} // namespace

// `given` must be the options the full session was opened with, its thread count resolved, since
// that count is compared with a lane's. On each early return the lane fields stay cleared, which
// means frames are made on the full session alone.
void openLipSyncLanes(LipSyncModel& model, const platform::ml::ModelFile& file, bool isOriginal,
    const platform::ml::SessionOptions& given, int cores)
{
    model.lanes.clear();
    model.laneSecondsPerFrame = 0;
    model.lanesHaveFullThreads = false;
    model.lanesBesideFull = 0;
    // OpenCV DNN's threads are the process's: its sessions make no lanes.
    if (cores < 2 || !model.session || model.session->backendName() == "OpenCV DNN")
        return;
    platform::ml::SessionOptions options = given;
    options.threads = lipSyncLaneThreads(cores);
    options.maxBatch = 1;
    std::vector<SharedSession> lanes;
    const int count = lipSyncLanes(cores);
    // The full session is a lane like the others when it has their threads: one copy fewer.
    if (given.threads == options.threads && given.maxBatch <= 1)
        lanes.push_back(model.session);
    // With one thread given on four cores, the full session is the first lane and three more are
    // opened here.
    while (int(lanes.size()) < count) {
        // The lanes share the full session's weights: a lane adds its runtime's working memory only.
        auto session = model.session->sibling(options);
        if (!session)
            session = platform::ml::open(file, options);
        if (!session) {
            logger().logError(QStringLiteral("Lip-sync model %1: lane %2 does not open (%3)")
                                  .arg(QLatin1String(file.name.c_str()))
                                  .arg(lanes.size() + 1)
                                  .arg(session.error().message));
            // A lane that fails to open is no error for the model: the lanes opened so far are
            // used if there are two or more.
            break;
        }
        lanes.push_back(shareable(std::move(session.value())));
    }
    // One lane alone makes frames more slowly than the full session.
    if (lanes.size() < 2)
        return;
    // Timed before the move below, which empties `lanes`.
    model.laneSecondsPerFrame = sideBySideSeconds(lanes, isOriginal);
    model.lanes = std::move(lanes);
    // With equal thread counts a run's first frame can go to any lane, and `lanesBesideFull` stays
    // 0. Otherwise, with two threads given, two cores leave 0 lanes beside the full session, four
    // leave 2, and eight leave 6, clamped to the 4 lanes there are.
    model.lanesHaveFullThreads = options.threads == given.threads;
    // The cores the full session's threads leave (two of four) run lanes while it makes a frame.
    if (!model.lanesHaveFullThreads)
        model.lanesBesideFull = std::clamp(cores - given.threads, 0, int(model.lanes.size()));
    logger().logInfo(QStringLiteral("Lip-sync model %1 makes frames on %2 lanes side by side, %3 threads and %4 ms "
                                    "per frame each")
                         .arg(QLatin1String(file.name.c_str()))
                         .arg(model.lanes.size())
                         .arg(options.threads)
                         .arg(model.laneSecondsPerFrame * 1000, 0, 'f', 1));
}

VideoProcessingMode chooseLipSyncMode(std::optional<double> hdSecondsPerFrame)
{
    // At 25 frames a second a frame has 40 ms: exactly 40 ms still chooses HD, 41 ms does not, and
    // neither does an unknown time.
    return hdSecondsPerFrame && *hdSecondsPerFrame <= 1.0 / 25.0 ? VideoProcessingMode::wav2lipHD
                                                                 : VideoProcessingMode::wav2lip;
}

LipSyncModelChoice lipSyncModelChoice(const platform::ml::ModelStore& store, const platform::ml::SessionOptions& given)
{
    const auto options = lipSyncSessionOptions(given);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.choice)
        return *s.choice;

    LipSyncModelChoice choice;
    auto file = store.resolve(hdModelName);
    if (!file) {
        choice.reason = QStringLiteral("no HD model (%1)").arg(file.error().message);
    } else if (auto session = platform::ml::open(file.value(), options); !session) {
        choice.reason = QStringLiteral("the HD model does not open (%1)").arg(session.error().message);
    } else {
        SharedSession shared = shareable(std::move(session.value()));
        // A single run, so the figure includes the session's set-up and leans towards the original
        // model.
        choice.hdSecondsPerFrame = Wav2LipModelManager::warmUp(*shared, false, 1);
        choice.mode = chooseLipSyncMode(choice.hdSecondsPerFrame);
        // The probe runs the route playback would use (int8 when the HD manifest is calibrated).
        choice.reason = QStringLiteral("HD takes %1 ms per frame on %2")
                            .arg(*choice.hdSecondsPerFrame * 1000, 0, 'f', 1)
                            .arg(backendText(*shared));
        if (choice.mode == VideoProcessingMode::wav2lipHD) {
            logRoute(hdModelName, *shared, file.value().manifest, options, *choice.hdSecondsPerFrame);
            LipSyncModel hd;
            hd.session = shared;
            hd.manifest = file.value().manifest;
            hd.secondsPerFrame = *choice.hdSecondsPerFrame;
            openLipSyncLanes(hd, file.value(), false, options, platform::ml::availableCores());
            // Stored directly, as the lock is already held: calling lipSyncModel() here would lock
            // the same mutex twice.
            s.models[VideoProcessingMode::wav2lipHD] = std::move(hd);
            Wav2LipModelManager::shared().setHdModel(shared);
        }
    }
    logger().logInfo(
        QStringLiteral("Lip-sync model: %1 (%2)")
            .arg(choice.mode == VideoProcessingMode::wav2lipHD ? QStringLiteral("HD") : QStringLiteral("original"),
                choice.reason));
    // A failed probe is remembered too: the HD model is not looked for again until the reset.
    s.choice = choice;
    return choice;
}

// Models already handed out keep their sessions through their shared pointers; only the next
// request opens and measures anew.
void resetLipSyncModelChoice()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.choice.reset();
    s.models.clear();
}

// Returns a copy that shares its sessions with the stored model. Errors are not stored, so the
// next call tries again.
platform::Result<LipSyncModel> lipSyncModel(
    VideoProcessingMode mode, const platform::ml::ModelStore& store, const platform::ml::SessionOptions& given)
{
    const auto options = lipSyncSessionOptions(given);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.models.find(mode); it != s.models.end())
        return it->second;
    // Any mode but `wav2lip` gets the HD model.
    const bool isOriginal = mode == VideoProcessingMode::wav2lip;
    auto file = store.resolve(isOriginal ? originalModelName : hdModelName);
    if (!file)
        return file.error();
    auto session = platform::ml::open(file.value(), options);
    if (!session)
        return session.error();
    LipSyncModel model;
    model.session = shareable(std::move(session.value()));
    model.manifest = file.value().manifest;
    // The first runs of a session set it up; they should not fall on a speaking frame.
    model.secondsPerFrame = Wav2LipModelManager::warmUp(*model.session, isOriginal, 3);
    logRoute(
        isOriginal ? originalModelName : hdModelName, *model.session, model.manifest, options, model.secondsPerFrame);
    openLipSyncLanes(model, file.value(), isOriginal, options, platform::ml::availableCores());
    if (isOriginal)
        Wav2LipModelManager::shared().setOriginalModel(model.session);
    else
        Wav2LipModelManager::shared().setHdModel(model.session);
    s.models[mode] = model;
    return model;
}

// Makes one inference per session, all over the same crop folder; a single lane that fails makes
// the whole material fail. The mode, folder and crop fields keep their defaults here.
platform::Result<std::shared_ptr<LipSyncMaterial>> lipSyncMaterial(
    const LipSyncModel& model, const QString& cropFolder, bool isOriginal)
{
    auto inference = Wav2LipInference::create(cropFolder, model.session, model.manifest, isOriginal);
    if (!inference)
        return inference.error();
    auto material = std::make_shared<LipSyncMaterial>();
    material->inference = std::move(inference.value());
    // Where the full session doubles as the first lane, that lane and `inference` share one
    // serialized session, so their model runs take turns.
    for (const auto& session : model.lanes) {
        auto lane = Wav2LipInference::create(cropFolder, session, model.manifest, isOriginal);
        if (!lane)
            return lane.error();
        material->lanes.push_back(std::move(lane.value()));
    }
    material->secondsPerFrame = model.secondsPerFrame;
    material->laneSecondsPerFrame = model.laneSecondsPerFrame;
    material->lanesMakeFirstFrames = model.lanesHaveFullThreads;
    material->lanesBesideFull = model.lanesBesideFull;
    return material;
}

} // namespace kalvo
