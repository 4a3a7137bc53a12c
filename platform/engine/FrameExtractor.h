#pragma once

#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"

#include <memory>
#include <optional>
#include <string>

namespace platform {

// Frame-exact access to one video stream of a file: the frame showing at a time (pts <= t < next
// pts) and its own time, exact on the stream's time base. Only the returned frame is converted
// to BGRA, into buffers recycled from a small pool. Requests move forward by decoding and jump
// back (or far ahead) by seeking to the key frame before them. One thread at a time.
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
    // end. Nothing for a time that is not a number or a stream that does not decode.
    std::optional<Frame> frameAt(MediaTime time);
    // Frames turned to BGRA so far (the skipped ones are not).
    int convertedFrameCount() const;

private:
    struct State;
    FrameExtractor();
    std::unique_ptr<State> d;
};

} // namespace platform
