#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "platform/core/MediaTime.h"
#include "platform/engine/Mp4Writer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class PartialFile;
}

enum ZVKVideoFilesMergerState : std::int32_t {
    ZVKVideoFilesMergerStateIdle = 0,
    ZVKVideoFilesMergerStateMerging = 1,
    ZVKVideoFilesMergerStateCompleted = 2,
    ZVKVideoFilesMergerStateFailed = 3,
    ZVKVideoFilesMergerStateCancelled = 4,
};

// Joins movies end to end into one H.264/AAC movie: each movie's first video and audio track at
// the running cursor, silence where a movie has no sound, frames at their own times. The movie is
// written beside the output and renamed over it only when complete, so a failed or cancelled
// merge leaves whatever was at the output before; a movie that cannot be read fails the merge.
// Used once; callers watch state, progress and error.
class ZVK_EXPORT ZVKVideoFilesMerger {
    struct Private { };

public:
    ZVKVideoFilesMerger(Private);
    ~ZVKVideoFilesMerger();

    // Null for an empty list or no output path.
    static std::unique_ptr<ZVKVideoFilesMerger> create(std::vector<std::string> inputVideosList,
        std::string outputVideoPath, platform::Mp4Writer::VideoSettings videoCodecSettings,
        platform::Mp4Writer::AudioSettings audioCodecSettings, std::string description = "Orbisk iOS v1.0");

    // Only once, from idle; false (state idle) when no movie of the list can be opened.
    bool start();
    // Stops a running merge (state cancelled).
    void cancel();

    ZVKVideoFilesMergerState state() const { return m_state.load(); }
    // Processed time over the joined length; 0 before the first frame.
    float progress() const;
    ZVKErrorRef error() const;
    const std::string& outputVideoPath() const { return m_output; }
    const std::vector<std::string>& inputVideosList() const { return m_inputs; }

private:
    struct Movie {
        std::string path;
        platform::MediaTime duration;
        bool hasVideo = false;
        bool hasAudio = false;
    };
    void merge(std::vector<Movie> movies);
    void fail(const std::string& text);

    std::vector<std::string> m_inputs;
    std::string m_output;
    // The movie being written beside the output, locked while it is (see AtomicFile.h).
    std::unique_ptr<platform::PartialFile> m_partial;
    platform::Mp4Writer::VideoSettings m_video;
    platform::Mp4Writer::AudioSettings m_audio;
    std::string m_description;
    std::atomic<ZVKVideoFilesMergerState> m_state { ZVKVideoFilesMergerStateIdle };
    std::atomic<bool> m_cancelled { false };
    std::atomic<double> m_processedSeconds { 0 };
    double m_totalSeconds = 0;
    mutable std::mutex m_errorLock;
    ZVKErrorRef m_error;
    std::thread m_worker;
};
