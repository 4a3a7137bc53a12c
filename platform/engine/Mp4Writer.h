#pragma once

#include "AudioStreamBasicDescription.h"
#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

// An H.264 + AAC movie file written on an encoder thread of its own: appends only queue the
// frame or the samples, so a caller on a real-time thread never waits for the encoder. The file
// is an mp4 tagged with a description, laid out as chosen before startWriting().
class Mp4Writer {
public:
    enum class Layout {
        // The index in front (+faststart): what players and uploads like best, but the index is
        // written last, so a file cut short has none and plays nothing.
        indexInFront,
        // An index per second of media (fragmented mp4): a failed write leaves the fragments
        // completed before it, which play; a file without one is removed.
        fragmented,
    };
    struct VideoSettings {
        int width = 0;
        int height = 0;
        int64_t averageBitRate = 0; // bits per second; 0 lets x264 pick its quality
        int maxKeyFrameInterval = 0; // frames; 0 = x264's default
        std::string preset = "veryfast";
        double expectedFrameRate = 30; // rate control hint only: times come from the appends
    };
    struct AudioSettings {
        int sampleRateHz = 44100;
        int channels = 1;
        int64_t bitRate = 128000;
    };
    enum class Status { unknown, writing, completed, failed, cancelled };

    // Frames waiting for or inside the encoder: kept below the 8 buffers of a renderer's pool, so
    // a full writer never starves the renderer that feeds it.
    static constexpr size_t kMaximumPendingVideoFrames = 6;
    // Audio waiting for the encoder, in seconds.
    static constexpr double kMaximumPendingAudioSeconds = 2.0;

    // Checks the settings and the codecs; the file is opened by startWriting(). Null with `error`
    // set when a setting is unusable.
    static std::unique_ptr<Mp4Writer> create(const std::filesystem::path& path, const VideoSettings& video,
        const std::optional<AudioSettings>& audio, std::string description, std::string* error = nullptr);
    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;

    // Before startWriting(); indexInFront unless set.
    void setLayout(Layout layout);
    Layout layout() const;
    // Opens the file and the encoders and starts the encoder thread; false (status failed) when
    // the file or an encoder cannot be opened.
    bool startWriting();
    // Times before this are dropped; the file's time 0 is this time.
    void startSessionAtSourceTime(MediaTime time);

    bool isReadyForMoreVideo() const;
    bool isReadyForMoreAudio() const;
    // Queues a frame of the settings' size: BGRA, or I420 (BT.601 video range), which goes to the
    // encoder without a conversion. False when not writing, not ready or the frame
    // does not fit; the frame is then not kept. Times must increase.
    bool appendPixelBuffer(const PixelBufferRef& frame, MediaTime presentationTime);
    // Queues a copy of `frames` frames of linear PCM in `format` (interleaved or not, float32 or
    // int16, one buffer per channel when not interleaved). The encoder keeps audio continuous:
    // only the first append's time places the audio.
    bool appendAudio(const AudioStreamBasicDescription& format, const AudioBufferList& buffers, int64_t frames,
        MediaTime presentationTime);

    // Encodes what is queued, closes the file and then calls `completion` on the encoder thread
    // (or at once when nothing was started). Appends are refused from here on.
    void finishWriting(std::function<void()> completion);
    // Stops at once and deletes the file.
    void cancelWriting();

    Status status() const;
    std::string errorText() const;
    // The system's reason when writing the file failed (no space left, file too large); empty
    // for other failures and while nothing failed.
    std::error_code fileError() const;
    const std::filesystem::path& path() const;
    // Frames the encoder has taken so far (tests, statistics).
    int64_t encodedVideoFrames() const;
    // The duration of a movie file as its container gives it, from time 0 to its end; invalid
    // when it cannot be read.
    static MediaTime fileDuration(const std::filesystem::path& path);

private:
    struct Private;
    explicit Mp4Writer(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

} // namespace platform
