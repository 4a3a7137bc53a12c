#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/processors/ZVKImageProcessor.h"

// A person-segmentation processor: processPixelBuffer(frame, false) gives the model's raw mask,
// postprocessMaskBuffer refines a mask with the edges and threshold set last (soft edges erode the
// mask they are given, in place).
class ZVK_EXPORT ZVKSegmentationImageProcessor : public ZVKImageProcessor {
public:
    virtual void setHardEdgesEnabled(bool enabled) = 0;
    virtual void setThreshold(double threshold) = 0;
};
