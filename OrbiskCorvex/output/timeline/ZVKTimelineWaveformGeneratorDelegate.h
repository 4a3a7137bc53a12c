#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/timeline/ZVKTimelineGeneratorState.h"

#include <QImage>

class ZVKTimelineWaveformGenerator;

// Told on the generator's worker thread (state changes from start and cancel on the caller's).
class ZVK_EXPORT ZVKTimelineWaveformGeneratorDelegate {
public:
    virtual ~ZVKTimelineWaveformGeneratorDelegate() = default;
    virtual void timelineWaveformGeneratorDidUpdateWaveformImage(
        ZVKTimelineWaveformGenerator&, const QImage& /*image*/, int /*channelIndex*/, float /*completionProgress*/)
    {
    }
    virtual void timelineWaveformGeneratorStateDidChange(ZVKTimelineWaveformGenerator&, ZVKTimelineGeneratorState) { }
};
