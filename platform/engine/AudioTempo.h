#pragma once

#include "AudioStreamBasicDescription.h"

#include <cstdint>
#include <memory>
#include <vector>

struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;

namespace platform {

// Plays linear PCM faster or slower with its pitch kept (libavfilter's atempo, chained where one
// stage cannot reach the factor): buffers of one format in, buffers of the same format out. The
// filter holds some samples back until the input is finished. One thread.
class AudioTempo {
public:
    // `tempo` > 1 plays faster (shorter), < 1 slower. Null for a format the filter does not take
    // or a factor that is not a positive number.
    static std::unique_ptr<AudioTempo> create(const AudioStreamBasicDescription& format, double tempo);
    ~AudioTempo();
    AudioTempo(const AudioTempo&) = delete;
    AudioTempo& operator=(const AudioTempo&) = delete;

    // Takes `frames` frames laid out as sample buffers hold them (non-interleaved channels one
    // after the other); null `bytes` finishes the input. `out` is set to what the filter gives
    // back so far, `outFrames` frames in the same layout. False when the filter fails.
    bool process(const uint8_t* bytes, int64_t frames, std::vector<uint8_t>& out, int64_t& outFrames);

private:
    AudioTempo() = default;

    AudioStreamBasicDescription m_format {};
    int m_sampleFormat = -1;
    AVFilterGraph* m_graph = nullptr;
    AVFilterContext* m_source = nullptr;
    AVFilterContext* m_sink = nullptr;
    AVFrame* m_frame = nullptr;
    int64_t m_pts = 0;
    bool m_finished = false;
};

} // namespace platform
