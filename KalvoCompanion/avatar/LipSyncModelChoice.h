#pragma once

#include "KalvoCompanion/avatar/LipSyncMaterial.h"
#include "KalvoCompanion/avatar/VideoProcessingMode.h"
#include "KalvoCompanion/avatar/Wav2LipModelManager.h"
#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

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

// Threads the lip-sync model runs on with `cores` to use: two at most. Every layer of a frame
// waits for its slowest thread, so a frame split wider stalls whenever the machine is busy (on
// 8 cores at a load of 12, four threads made 1 lip-synced frame a second, two made 25), while
// two make the fast model's 25 frames a second with cores left for the clock, decoding,
// painting and audio.
int lipSyncThreads(int cores);
// The options the lip-sync model opens with: `options`, with the thread count above unless set.
platform::ml::SessionOptions lipSyncSessionOptions(platform::ml::SessionOptions options);

// Threads of each lane the players make lip-synced frames on side by side: one. A frame split
// over threads waits at every layer for the slowest, which on a shared machine is often a
// descheduled one; a lane of its own per core keeps the others going while one core is taken.
int lipSyncLaneThreads(int cores);
// Lanes for `cores` cores: one on each, at most four (each holds its own copy of the weights);
// none on one core, where the full session makes every frame. More lanes than 25 frames a second
// need let the lanes work further ahead of the clock, where a stall costs no frame.
int lipSyncLanes(int cores);

// Probes the HD model with one frame the first time it is asked (blocking: call it off the main
// thread), logs the choice once and keeps it for the process.
LipSyncModelChoice lipSyncModelChoice(
    const platform::ml::ModelStore& store, const platform::ml::SessionOptions& options);
// Forgets the choice and the opened models (tests).
void resetLipSyncModelChoice();

struct LipSyncModel {
    SharedSession session; // the full session: lipSyncThreads() threads
    platform::ml::ModelManifest manifest;
    double secondsPerFrame = 0; // median of the warm-up runs
    // The same model on one session per lane (the first of them the full session itself when it
    // has the lanes' threads); none where the model runs on OpenCV DNN (its threads are the
    // process's) or on one core.
    std::vector<SharedSession> lanes;
    double laneSecondsPerFrame = 0; // a lane's warm-up with every lane running at once
    bool lanesHaveFullThreads = false; // then a run's first frame may go to a lane
    int lanesBesideFull = 0; // lanes with cores of their own beside the full session's threads
};
// Opens and warms up `model`'s lanes for `cores` cores (see lipSyncLanes): sessions of `file` with
// the backend and precision of `options` and lipSyncLaneThreads() threads, usable from any thread.
void openLipSyncLanes(LipSyncModel& model, const platform::ml::ModelFile& file, bool isOriginal,
    const platform::ml::SessionOptions& options, int cores);
// The process's sessions of a variant (the full one and its lanes), opened on first use, usable
// from any thread; the full one is kept in Wav2LipModelManager too.
platform::Result<LipSyncModel> lipSyncModel(
    VideoProcessingMode mode, const platform::ml::ModelStore& store, const platform::ml::SessionOptions& options);
// A player's lip-sync with `model` over the crops of `cropFolder` (a cache's folder of the variant):
// the model on its full session and on each lane, with their figures. The caller adds the mode,
// the cache folder and the crops.
platform::Result<std::shared_ptr<LipSyncMaterial>> lipSyncMaterial(
    const LipSyncModel& model, const QString& cropFolder, bool isOriginal);

} // namespace kalvo
