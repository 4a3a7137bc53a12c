#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"
#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/geometry/Geometry.h"
#include "platform/engine/KeyValueObservable.h"
#include "platform/engine/SampleBuffer.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace platform {
class Mp4Writer;
}

// Writer settings keys (the video dictionary's compression properties are a nested dictionary).
ZVK_EXPORT extern const char AVVideoWidthKey[];
ZVK_EXPORT extern const char AVVideoHeightKey[];
ZVK_EXPORT extern const char AVVideoCodecKey[];
ZVK_EXPORT extern const char AVVideoCompressionPropertiesKey[];
ZVK_EXPORT extern const char AVVideoAverageBitRateKey[];
ZVK_EXPORT extern const char AVVideoMaxKeyFrameIntervalKey[];
ZVK_EXPORT extern const char AVVideoExpectedSourceFrameRateKey[];
ZVK_EXPORT extern const char ZVKVideoEncoderPresetKey[]; // x264 preset, "veryfast" by default
ZVK_EXPORT extern const char AVFormatIDKey[];
ZVK_EXPORT extern const char AVSampleRateKey[];
ZVK_EXPORT extern const char AVNumberOfChannelsKey[];
ZVK_EXPORT extern const char AVEncoderBitRateKey[];
ZVK_EXPORT extern const char AVMediaTypeAudio[];
ZVK_EXPORT extern const char AVMediaTypeVideo[];

// Writes one mp4 movie from BGRA frames and audio. Its clock is the audio written: each frame is
// stamped with the audio duration so far (at most one frame per 10 ms of audio), each audio
// buffer is re-stamped to follow the previous one, so a pause leaves no gap. Appends only queue
// work for the writer's encoder thread; start, pause and finishing come from the main queue,
// where the final state changes are made. Observable keys: "state", "duration".
class ZVK_EXPORT ZVKVideoRecorder : public platform::KeyValueObservable,
                                    public std::enable_shared_from_this<ZVKVideoRecorder> {
public:
    enum State : std::int32_t {
        StateCreated = 0,
        StateFailed = 1,
        StateRecording = 2,
        StatePaused = 3,
        StateFinished = 4,
        StateTerminated = 5,
    };

    static std::shared_ptr<ZVKVideoRecorder> create(
        std::filesystem::path videoURL, ZVKDictionary videoSettings, ZVKDictionary audioSettings);
    ~ZVKVideoRecorder();

    void startRecording();
    void pauseRecording();
    // Only while recording or paused, once; the handler runs on the main queue after the file is
    // complete.
    void finalizeRecordingWithCompletionHandler(std::function<void()> handler);
    bool canAppendPixelBuffer() const;
    void appendPixelBuffer(platform::PixelBuffer* frame);
    void appendAudioBuffer(platform::SampleBuffer* buffer);
    // Audio: the clock; video: the clock on timescale 600; anything else invalid.
    platform::MediaTime durationForMedia(const std::string& mediaType) const;

    platform::MediaTime duration() const;
    float actualFramerate() const;
    std::int32_t bitrate() const;
    const std::filesystem::path& videoURL() const { return m_videoURL; }
    platform::Size videoSize() const { return m_videoSize; }
    std::int32_t recordedFramesCount() const { return m_recordedFramesCount.load(); }
    std::int32_t state() const { return m_state.load(); }
    // Set once the movie writer gave up (terminated, or finished short): the system's reason
    // when writing the file failed (no space left, file too large), else an empty code. The file
    // then holds what was written whole before the failure, or is gone when nothing was.
    std::optional<std::error_code> writerFailure() const;

    ZVKVideoRecorder(std::filesystem::path videoURL, ZVKDictionary videoSettings, ZVKDictionary audioSettings);

private:
    bool initAssetWriter();
    void clearWriters();
    void invokeAbnormalTerminationDelegateMethod();
    void requestAbnormalTermination();
    void setRecorderState(std::int32_t state);
    void updateFPSHistory(platform::MediaTime clock);
    void appendVideoLocked(platform::PixelBuffer* frame);

    const std::int32_t m_videoTimescale = 600;
    std::int32_t m_audioTimescale = 44100;
    std::filesystem::path m_videoURL;
    platform::Size m_videoSize;
    ZVKDictionary m_videoParameters;
    ZVKDictionary m_audioParameters;
    std::atomic<std::int32_t> m_state { StateCreated };
    std::atomic<std::int32_t> m_recordedFramesCount { 0 };
    std::atomic<bool> m_preparingForStopping { false };

    mutable std::recursive_mutex m_audioProcessingLock;
    mutable std::recursive_mutex m_videoProcessingLock;
    mutable std::mutex m_clockLock; // the clock and the frame times, read by both media
    platform::MediaTime m_audioBasedRecordingDuration;
    platform::MediaTime m_lastVideoFrameTime;
    std::array<float, 10> m_framerateHistory {};
    std::int32_t m_framerateHistoryIndex = 0;
    platform::PixelBufferRef m_lastSavedPixelBuffer; // under the video lock
    std::shared_ptr<platform::Mp4Writer> m_fileWriter; // replaced under both media locks
    std::optional<std::error_code> m_writerFailure; // under m_clockLock
};
