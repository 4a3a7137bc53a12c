#pragma once

#include "KalvoCompanion/avatar/VideoProcessingMode.h"
#include "KalvoCompanion/avatar/Wav2LipModelManager.h"
#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <QString>

#include <optional>

namespace kalvo {

// Which lip-sync model the players use on this machine. The HD model is about six times the
// work of the original one; on a CPU it is used only when one frame of it fits in a frame's
// 40 ms, else the original model plays (caches hold crops for both).
struct LipSyncModelChoice {
    VideoProcessingMode mode = VideoProcessingMode::wav2lip;
    std::optional<double> hdSecondsPerFrame; // the probe's time; none without an HD model
    QString reason;
};

// HD at 25 frames a second or faster, else the original model.
VideoProcessingMode chooseLipSyncMode(std::optional<double> hdSecondsPerFrame);

// Threads the lip-sync model runs on with `cores` to use: all of two, else two cores are left to
// the avatar's clock, frame decoding, painting and audio, and at most four (a small model split
// wider waits on its slowest thread more than it gains).
int lipSyncThreads(int cores);
// The options the lip-sync model opens with: `options`, with the thread count above unless set.
platform::ml::SessionOptions lipSyncSessionOptions(platform::ml::SessionOptions options);

// Probes the HD model with one frame the first time it is asked (blocking: call it off the main
// thread), logs the choice once and keeps it for the process.
LipSyncModelChoice lipSyncModelChoice(
    const platform::ml::ModelStore& store, const platform::ml::SessionOptions& options);
// Forgets the choice and the opened models (tests).
void resetLipSyncModelChoice();

struct LipSyncModel {
    SharedSession session;
    platform::ml::ModelManifest manifest;
    double secondsPerFrame = 0; // median of the warm-up runs
};
// The process's session of a variant, opened on first use and kept in Wav2LipModelManager.
platform::Result<LipSyncModel> lipSyncModel(
    VideoProcessingMode mode, const platform::ml::ModelStore& store, const platform::ml::SessionOptions& options);

} // namespace kalvo
