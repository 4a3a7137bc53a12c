#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/timeline/ZVKTimelineGeneratorState.h"

#include <QImage>

class ZVKTimelineThumbnailGenerator;

// Told on the generator's worker thread; views move to the main thread themselves.
class ZVK_EXPORT ZVKTimelineThumbnailGeneratorDelegate {
public:
    virtual ~ZVKTimelineThumbnailGeneratorDelegate() = default;
    virtual void timelineThumbnailGeneratorDidUpdateSnapshot(
        ZVKTimelineThumbnailGenerator&, const QImage& /*strip*/, float /*completionProgress*/)
    {
    }
    virtual void timelineThumbnailGeneratorStateDidChange(ZVKTimelineThumbnailGenerator&, ZVKTimelineGeneratorState) { }
};
