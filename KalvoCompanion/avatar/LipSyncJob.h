#pragma once

#include "KalvoCompanion/avatar/DecodedFrame.h"
#include "KalvoCompanion/avatar/LipSyncMaterial.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "platform/core/TickClock.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace kalvo {

// One lip-synced frame the clock wants by `deadline`: the frame of its tick and the 300 ms window
// from its sample position.
struct LipSyncJob {
    using time_point = platform::TickClock::time_point;

    uint64_t generation = 0;
    int64_t samplePosition = 0;
    int frameIndex = 0;
    int crop = 0;
    QString frameURL;
    // The frame as the idle loop decoded it when the job was planned; decoded by the lane that
    // makes it, at `bound`, when null.
    DecodedFrame frame;
    QSize bound;
    QRectF faceRect;
    std::vector<float> audio;
    time_point deadline; // the first tick that shows it
    // The last tick it is still shown on where the lanes make fewer frames than ticks (the ticks
    // after its own that keep it, see LipSyncCadence); its deadline otherwise.
    time_point expires;
    time_point queued;
    // A run's first frame, which the clock holds the idle frame for: made on the full session.
    bool leading = false;
    std::shared_ptr<const LipSyncMaterial> material;
};

// A job's frame as made, for the clock to show on its tick.
struct LipSyncResult {
    using time_point = platform::TickClock::time_point;

    uint64_t generation = 0;
    int64_t samplePosition = 0;
    int frameIndex = 0;
    QImage image; // null: the frame failed
    bool leading = false; // a run's first frame: the lanes wait for the clock to release them
    // For the run-start trace.
    time_point queued, started, finished;
    PredictionTimings timings;
};

} // namespace kalvo
