#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>

class BDAudioBuffer;
class ZVKRenderableViewsComposer;
namespace platform {
class PixelBuffer;
}

// Listener of the composer; every operation is optional. Frames and audio arrive on the
// video-processing queue (audio also on the mixer's audio queue); buffers are lent for the call.
class ZVK_EXPORT ZVKRenderableViewsComposerDataConsumer {
public:
    virtual ~ZVKRenderableViewsComposerDataConsumer() = default;
    virtual void videoRenderableViewsComposerVideoFrameAvailable(
        ZVKRenderableViewsComposer*, platform::PixelBuffer*, std::uint64_t /*renderingPass*/)
    {
    }
    // Preferred over the form above when `wantsPostprocessingParameters` answers true.
    virtual void videoRenderableViewsComposerVideoFrameAvailable(ZVKRenderableViewsComposer*, platform::PixelBuffer*,
        std::uint64_t /*renderingPass*/, platform::Point /*postprocessingOffset*/,
        platform::Point /*postprocessingScale*/)
    {
    }
    virtual bool wantsPostprocessingParameters() const { return false; }
    virtual void videoRenderableViewsComposerAudioBufferAvailable(ZVKRenderableViewsComposer*, BDAudioBuffer*) { }
    virtual void videoRenderableViewsComposerPreviewVideoFrameAvailable(
        ZVKRenderableViewsComposer*, platform::PixelBuffer*)
    {
    }
    // Whether delivered frames must hold their pixels in memory. A listener that only samples
    // them as textures answers false; passes are read back only when some listener needs it.
    virtual bool videoRenderableViewsComposerNeedsPixelBytes() const { return true; }
};
