#pragma once

#include "AudioStreamBasicDescription.h"
#include "Mp4Writer.h"
#include "platform/core/PixelBuffer.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct AVAudioFifo;
struct SwrContext;

namespace platform {

// The FFmpeg side of an Mp4Writer: the muxer, the H.264 and AAC encoders and the conversions into
// them. Used on the writer's encoder thread only; a false result leaves the reason in errorText().
class Mp4MovieEncoder {
public:
    // Video times are counted in 1/90000 s: fine enough that no two distinct frame times collide.
    static constexpr int kVideoTimeScale = 90000;

    // A fragmented movie is cut into fragments of this much video.
    static constexpr int64_t kFragmentMicroseconds = 1000000;

    Mp4MovieEncoder(std::filesystem::path path, const Mp4Writer::VideoSettings& video,
        const std::optional<Mp4Writer::AudioSettings>& audio, std::string description,
        Mp4Writer::Layout layout = Mp4Writer::Layout::indexInFront);
    ~Mp4MovieEncoder();
    Mp4MovieEncoder(const Mp4MovieEncoder&) = delete;
    Mp4MovieEncoder& operator=(const Mp4MovieEncoder&) = delete;

    // Opens the file and the encoders.
    bool open();
    // `pts` in kVideoTimeScale from the session start.
    bool encodeVideo(const PixelBuffer& frame, int64_t pts);
    // `pts` in input samples from the session start; only the first one places the audio.
    bool encodeAudio(const AudioStreamBasicDescription& format, const std::vector<std::vector<uint8_t>>& planes,
        int64_t frames, int64_t pts);
    // Encodes what the encoders hold and writes the index.
    bool finish();
    void close();
    // Closes the file after a failure. A fragmented movie is cut back to its last whole fragment,
    // or removed when it has none; a movie with its index in front stays as it is.
    void abandon();

    const std::string& errorText() const { return m_error; }
    const std::error_code& fileError() const { return m_fileError; }
    int64_t encodedVideoFrames() const { return m_encodedVideoFrames.load(std::memory_order_relaxed); }

private:
    bool fail(const std::string& text);
    // A failed write: keeps the system's reason when `code` carries one.
    bool failWriting(const std::string& what, int code);
    bool writeHeaderOnce();
    // Writes out the fragment in progress and notes the file's size as whole.
    bool cutFragment();
    bool drain(AVCodecContext* codec, AVStream* stream);
    bool sendHeldVideoFrame(int64_t duration);
    bool encodeAudioFrames(bool flush);

    struct CodecFree {
        void operator()(AVCodecContext* c) const;
    };
    struct FrameFree {
        void operator()(AVFrame* f) const;
    };
    struct PacketFree {
        void operator()(AVPacket* p) const;
    };
    struct SwrFree {
        void operator()(SwrContext* s) const;
    };
    struct FifoFree {
        void operator()(AVAudioFifo* f) const;
    };

    std::filesystem::path m_path;
    Mp4Writer::VideoSettings m_video;
    std::optional<Mp4Writer::AudioSettings> m_audio;
    std::string m_description;
    Mp4Writer::Layout m_layout;
    std::string m_error;
    std::error_code m_fileError;
    // Fragmented: the bytes that hold the header and whole fragments only, and when (in
    // microseconds of video) the fragment in progress began.
    int64_t m_headerSize = 0;
    int64_t m_wholeSize = 0;
    int64_t m_fragmentStart = -1;
    bool m_indexWritten = false;
    std::atomic<int64_t> m_encodedVideoFrames { 0 };

    AVFormatContext* m_format = nullptr;
    std::unique_ptr<AVCodecContext, CodecFree> m_videoCodec;
    std::unique_ptr<AVCodecContext, CodecFree> m_audioCodec;
    AVStream* m_videoStream = nullptr;
    AVStream* m_audioStream = nullptr;
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    AudioStreamBasicDescription m_swrInput {};
    std::unique_ptr<AVAudioFifo, FifoFree> m_fifo;
    // A converted frame goes to the encoder only once the next one gives its duration.
    std::unique_ptr<AVFrame, FrameFree> m_videoFrame;
    std::unique_ptr<AVFrame, FrameFree> m_heldVideoFrame;
    bool m_holdingVideoFrame = false;
    int64_t m_lastVideoDuration = 0;
    std::map<int64_t, int64_t> m_videoDurations; // by pts, until its packet comes out
    std::unique_ptr<AVFrame, FrameFree> m_audioFrame;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    int64_t m_nextAudioPts = -1; // in output samples
    bool m_fileOpen = false;
    bool m_headerWritten = false;
};

} // namespace platform
