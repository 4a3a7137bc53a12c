#include "KalvoCompanion/avatar/LipSyncModelChoice.h"

#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "platform/core/Logger.h"

#include <map>
#include <mutex>

namespace kalvo {

namespace {

struct ChoiceState {
    std::mutex mutex;
    std::optional<LipSyncModelChoice> choice;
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

} // namespace

VideoProcessingMode chooseLipSyncMode(std::optional<double> hdSecondsPerFrame)
{
    return hdSecondsPerFrame && *hdSecondsPerFrame <= 1.0 / 25.0 ? VideoProcessingMode::wav2lipHD
                                                                 : VideoProcessingMode::wav2lip;
}

LipSyncModelChoice lipSyncModelChoice(
    const platform::ml::ModelStore& store, const platform::ml::SessionOptions& options)
{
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
        SharedSession shared = std::move(session.value());
        choice.hdSecondsPerFrame = Wav2LipModelManager::warmUp(*shared, false, 1);
        choice.mode = chooseLipSyncMode(choice.hdSecondsPerFrame);
        choice.reason
            = QStringLiteral("HD takes %1 ms per frame on %2")
                  .arg(*choice.hdSecondsPerFrame * 1000, 0, 'f', 1)
                  .arg(QString::fromUtf8(shared->backendName().data(), qsizetype(shared->backendName().size())));
        if (choice.mode == VideoProcessingMode::wav2lipHD) {
            s.models[VideoProcessingMode::wav2lipHD] = { shared, file.value().manifest, *choice.hdSecondsPerFrame };
            Wav2LipModelManager::shared().setHdModel(shared);
        }
    }
    logger().logInfo(
        QStringLiteral("Lip-sync model: %1 (%2)")
            .arg(choice.mode == VideoProcessingMode::wav2lipHD ? QStringLiteral("HD") : QStringLiteral("original"),
                choice.reason));
    s.choice = choice;
    return choice;
}

void resetLipSyncModelChoice()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.choice.reset();
    s.models.clear();
}

platform::Result<LipSyncModel> lipSyncModel(
    VideoProcessingMode mode, const platform::ml::ModelStore& store, const platform::ml::SessionOptions& options)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.models.find(mode); it != s.models.end())
        return it->second;
    const bool isOriginal = mode == VideoProcessingMode::wav2lip;
    auto file = store.resolve(isOriginal ? originalModelName : hdModelName);
    if (!file)
        return file.error();
    auto session = platform::ml::open(file.value(), options);
    if (!session)
        return session.error();
    LipSyncModel model { SharedSession(std::move(session.value())), file.value().manifest };
    // The first runs of a session set it up; they should not fall on a speaking frame.
    model.secondsPerFrame = Wav2LipModelManager::warmUp(*model.session, isOriginal, 3);
    if (isOriginal)
        Wav2LipModelManager::shared().setOriginalModel(model.session);
    else
        Wav2LipModelManager::shared().setHdModel(model.session);
    s.models[mode] = model;
    return model;
}

} // namespace kalvo
