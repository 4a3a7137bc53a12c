#pragma once

#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"

#include <memory>
#include <optional>
#include <string>

namespace platform {

// Frame-exact access to one video stream of a file: the frame showing at a time (pts <= t < next
// pts) and its own time, exact on the stream's time base. Only the returned frame is converted
// to BGRA (or to I420, a plain copy for the usual 4:2:0 streams), into buffers recycled from a
// small pool. Requests move forward by decoding and jump back (or far ahead) by seeking to the key
// frame before them. One thread at a time.
class FrameExtractor {
public:
    struct Frame {
        PixelBufferRef image;
        MediaTime time;
    };

    // The first video stream when no index is given; nothing when there is none or it cannot be
    // decoded.
    static std::unique_ptr<FrameExtractor> open(const std::string& path, int streamIndex = -1);
    ~FrameExtractor();
    FrameExtractor(const FrameExtractor&) = delete;
    FrameExtractor& operator=(const FrameExtractor&) = delete;

    // The frame showing at `time`: the first frame for times before it, the last one after the
    // end, in `pixelFormat` (BGRA or I420). Nothing for a time that is not a number, another
    // format or a stream that does not decode.
    std::optional<Frame> frameAt(MediaTime time, uint32_t pixelFormat = PixelFormat::bgra32);
    // The time of the frame `frameAt` would give, without converting it: a reader that already
    // holds that frame need not ask for it again.
    std::optional<MediaTime> frameTimeAt(MediaTime time);
    // The BGRA frame that asking for BGRA would have given, out of an I420 one it gave; null for
    // anything else.
    static PixelBufferRef bgraFrameOf(const PixelBuffer& i420Frame);
    // Frames turned out so far (the skipped ones are not).
    int convertedFrameCount() const;

private:
    struct State;
    FrameExtractor();
    // Decodes (or seeks) to the frame showing at `time`; false when that fails.
    bool moveTo(MediaTime time);
    std::unique_ptr<State> d;
};

} // namespace platform
