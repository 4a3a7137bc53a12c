#pragma once

#include "platform/core/Error.h"
#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace platform {

// Reads a media file's tracks and decodes one video track into upright BGRA frames (the
// display matrix applied, as players show it), through libavformat/libavcodec/libswscale.
// One thread at a time.
class VideoFileReader {
public:
    enum class MediaType { video, audio, other };
    struct Track {
        int streamIndex = 0;
        MediaType mediaType = MediaType::other;
        QString codecName;
        int channelCount = 0; // audio; 0 when unknown
        QSize naturalSize; // video, as stored
        int rotationDegrees = 0; // clockwise rotation the display applies: 0, 90, 180, 270
        double nominalFrameRate = 0;
        MediaTimeRange timeRange;
    };
    struct Options {
        // Containers and video codecs accepted; empty accepts all.
        QString formatWhitelist;
        QStringList codecWhitelist;
        int decodeThreads = 2;
    };
    struct Frame {
        PixelBufferRef buffer; // BGRA, upright
        MediaTime presentationTime;
    };

    // Error "VideoFileReader" 1: the file does not open as an accepted container.
    static Result<std::unique_ptr<VideoFileReader>> open(const QString& path, const Options& options);
    ~VideoFileReader();
    // A video track with a decoder and a duration above zero; false when anything fails.
    static bool hasUsableVideo(const QString& path);

    const std::vector<Track>& tracks() const { return m_tracks; }
    // Opens the decoder of a video track. Error 2 when the codec is not accepted or does not open.
    std::optional<Error> selectVideoTrack(int streamIndex);
    // The next frame, or nothing at the end. Error 3 when decoding fails for good.
    Result<std::optional<Frame>> nextFrame();

private:
    struct State;
    explicit VideoFileReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
    std::vector<Track> m_tracks;
    Options m_options;
};

} // namespace platform
