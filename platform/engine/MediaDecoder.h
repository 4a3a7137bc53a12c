#pragma once

#include "AudioStreamBasicDescription.h"
#include "SampleBuffer.h"
#include "platform/core/MediaTime.h"

#include <memory>
#include <optional>
#include <string>

namespace platform {

struct MediaProbe {
    bool hasAudio = false;
    bool hasVideo = false;
    MediaTime duration; // the longest stream, from the container
    double audioSampleRate = 0;
    int64_t audioLengthFrames = 0; // at the file's own rate
    // Orientation code of the first video track: 4 upright, 3 turned 180°, 2 -90°, 1 otherwise.
    int videoOrientation = 4;
};

// Probes a local media file; nothing when it cannot be opened.
std::optional<MediaProbe> probeMedia(const std::string& path);

// Decodes an audio stream of a file (the first one unless an index is given) with FFmpeg into sample buffers of
// `outputFormat` (16/32-bit integer or 32-bit float PCM, any rate and channel count). Time stamps count output samples
// from the start of the file.
class AudioDecoder {
public:
    static std::unique_ptr<AudioDecoder> open(
        const std::string& path, const AudioStreamBasicDescription& outputFormat, int streamIndex = -1);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // The next decoded buffer, or null at the end of the stream or on a read error.
    Ref<SampleBuffer> nextSampleBuffer();
    // Repositions so that the next buffer starts at the first sample at or after `time`.
    bool seek(MediaTime time);
    // From the next buffer on, the sound plays `tempo` times as fast with its pitch kept (1, the
    // default, as recorded); a seek keeps the tempo. Its buffers' times then count the re-timed
    // samples from where the decoding stood. False (the tempo unchanged) for a factor that is not
    // a positive number.
    bool setTempo(double tempo);
    bool failed() const;

private:
    struct State;
    AudioDecoder();
    std::unique_ptr<State> d;
};

// Decodes the first video stream of a file into 32-bit BGRA pixel buffers, with the stream's
// time stamps (after the container's edit lists).
class VideoDecoder {
public:
    static std::unique_ptr<VideoDecoder> open(const std::string& path);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // The next frame, or null at the end.
    Ref<SampleBuffer> nextFrame();
    // The next frame returned is the one showing at `time` or the first after it.
    bool seek(MediaTime time);

private:
    struct State;
    VideoDecoder();
    std::unique_ptr<State> d;
};

} // namespace platform
