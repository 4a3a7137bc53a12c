#pragma once

#include "KalvoCompanion/avatar/VideoProcessingMode.h"

#include <QRectF>
#include <QString>

#include <memory>
#include <vector>

namespace kalvo {

class Wav2LipInference;

// What a prepared cache gives the player for lip-sync: the model over one crop folder, the crop
// rectangles of that folder and, for each frame image, the number of its crop (-1: none).
struct LipSyncMaterial {
    VideoProcessingMode mode = VideoProcessingMode::wav2lip;
    QString folder; // the cache folder the crops belong to
    // The model on its full session (up to two threads): a run's first frame, and every frame
    // when there are no lanes.
    std::shared_ptr<Wav2LipInference> inference;
    // The same model on single-threaded sessions, one per lane, that make whole frames side by
    // side (see lipSyncLanes); empty: frames are made one at a time on `inference`.
    std::vector<std::shared_ptr<Wav2LipInference>> lanes;
    // The lanes have the full session's threads and the cores for all of them: a run's first frame
    // goes to an idle lane like any other, beside the frames after it.
    bool lanesMakeFirstFrames = false;
    // Lanes with cores of their own beside the full session's threads: they start on the frames
    // after a run's first one while the full session makes it.
    int lanesBesideFull = 0;
    std::vector<QRectF> crops;
    std::vector<int> cropForFrame;
    // Seconds one frame took in the model's warm-up on `inference` and on a lane; 0 when unknown.
    double secondsPerFrame = 0;
    double laneSecondsPerFrame = 0;
};

} // namespace kalvo
