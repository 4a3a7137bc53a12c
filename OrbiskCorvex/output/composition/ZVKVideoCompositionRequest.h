#pragma once

#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionMainInstruction.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// One output frame asked of a compositor: the instruction covering the time, the source frames
// of the tracks at that time, and exactly one of the three answers.
struct ZVKVideoCompositionRequest {
    platform::MediaTime compositionTime = platform::MediaTime::zero();
    platform::Size renderSize;
    std::shared_ptr<const _ZVKVideoCompositionMainInstruction> instruction;
    std::map<std::int32_t, PixelBufferRef> sourceFrames;

    std::function<void(PixelBufferRef)> finishWithComposedVideoFrame;
    std::function<void()> finishCancelledRequest;
    std::function<void(const std::string& message)> finishWithError;

    PixelBufferRef sourceFrameByTrackID(std::int32_t trackID) const
    {
        const auto found = sourceFrames.find(trackID);
        return found == sourceFrames.end() ? PixelBufferRef() : found->second;
    }
};
