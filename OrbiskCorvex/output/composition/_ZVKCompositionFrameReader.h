#pragma once

#include "OrbiskCorvex/output/composition/ZVKMutableComposition.h"
#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace platform {
class FrameExtractor;
}

// The source frames of a composition's video tracks at a time: each track's segment at that
// time mapped to its source time and read frame-exactly, one extractor per source track so
// reading forward never seeks. One thread.
class _ZVKCompositionFrameReader {
public:
    explicit _ZVKCompositionFrameReader(std::shared_ptr<const ZVKMutableComposition> composition);
    ~_ZVKCompositionFrameReader();

    // Tracks in an empty stretch at that time have no entry. False (with `errorText`) when a
    // source cannot be read; the tracks read before it keep their entries. Frames come in
    // `pixelFormat`: BGRA, or I420 for handing them to an encoder as they are.
    bool sourceFramesAt(platform::MediaTime time, std::map<std::int32_t, platform::PixelBufferRef>& frames,
        std::uint32_t pixelFormat = platform::PixelFormat::bgra32);
    const std::string& errorText() const { return m_errorText; }

    // Where in its source a segment shows a composition time (stretched segments proportionally).
    static platform::MediaTime sourceTimeOfSegment(
        const ZVKMutableComposition::Segment& segment, platform::MediaTime time);

private:
    std::shared_ptr<const ZVKMutableComposition> m_composition;
    std::map<std::pair<std::string, int>, std::unique_ptr<platform::FrameExtractor>> m_extractors;
    std::string m_errorText;
};
