#pragma once

#include "KalvoCompanion/avatar/AvatarCache.h"
#include "KalvoCompanion/avatar/VideoProcessingMode.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Error.h"
#include "platform/ml/ModelStore.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kalvo {

// Caches prepared before both lip-sync models were supported hold only the HD crops. These make
// the crops of the model a cache lacks from the cache's own frames, so it lip-syncs with either.

// The frame images the crops are made from, in frame order (main thread: the records are the
// main thread's).
QStringList cropSourceFrames(const AvatarCache& cache);

// Writes "<cache>/<model folder>" afresh from `frames` and returns each frame's crop number (-1
// without a face). Only a downloaded cache is written; a shipped one is read-only. Blocking: call
// it off the main thread. `faceDetectionModelPath` empty: the installed detector.
platform::Result<std::vector<int>> makeCrops(const QString& cacheURL, const QStringList& frames,
    VideoProcessingMode mode, const QString& faceDetectionModelPath, const platform::CancelToken& token = {});

// When `mode` has no crop (`crops`, each frame's crop number) and the other model has some: makes
// them with the detector of `store` (or the installed one) and returns the new numbers; logs
// that it does, or why it could not. Nothing otherwise. Blocking, like makeCrops.
std::optional<std::vector<int>> makeMissingCrops(const QString& cacheURL, const QStringList& frames,
    VideoProcessingMode mode, const std::vector<int>& crops, const std::vector<int>& otherCrops,
    const platform::ml::ModelStore& store);

// Main thread: flags the frames that got a crop of `mode` and stores the frame list, so the crops
// are made once. A failed write is logged; the flags hold for this run.
void adoptMadeCrops(AvatarCache& cache, VideoProcessingMode mode, const std::vector<int>& cropForFrame);

} // namespace kalvo
