#pragma once

#include "BDExport.h"
#include "BDTypes.h"
#include "platform/core/PixelBuffer.h"

#include <functional>
#include <string>
#include <vector>

// A video composition as a movie source plays it: a timeline of its own length whose frames,
// on a fixed grid, are composed from other media, and whose sound is stretches of files. The
// engine's documents implement it over their compositor; this library asks for frames and reads
// the stretches itself.
class BD_EXPORT BDVideoComposition {
public:
    // The composed frame, lent for the call; null when it could not be made.
    using FrameCompletion = std::function<void(platform::PixelBuffer* frame)>;
    // `duration` of a file's sound from `sourceStart`, placed at `start` on the timeline. A
    // `sourceDuration` that differs from it is re-timed to it, its pitch kept.
    struct AudioStretch {
        std::string path;
        CMTime sourceStart;
        CMTime start;
        CMTime duration;
        CMTime sourceDuration = CMTime::invalid();
    };

    virtual ~BDVideoComposition() = default;
    virtual CMTime duration() const = 0;
    // The grid: frames lie at whole multiples of it from zero.
    virtual CMTime frameDuration() const = 0;
    // Composes the frame for a time of the timeline and answers once, on a thread of the
    // composition's own, never before returning: the asking thread may hold locks the composing
    // needs, so it never waits here.
    virtual void requestComposedFrameAtTime(CMTime time, FrameCompletion completion) = 0;
    // The timeline's first sound track, in order; the time between stretches is silent. Empty for
    // a silent composition.
    virtual std::vector<AudioStretch> audioStretches() const { return {}; }
};
