#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/MediaTime.h"
#include "platform/engine/AudioStreamBasicDescription.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using platform::AudioBufferList;
using platform::AudioStreamBasicDescription;

// The processing tap a renderer runs on each block of one track's audio (in place, on its audio
// thread). It keeps its client (the tap processor) alive until the tap itself goes.
class ZVK_EXPORT ZVKAudioProcessingTap {
public:
    // Fills `list` with the source audio of `frames` frames; false when it cannot.
    using SourceFetch = std::function<bool(AudioBufferList* list, std::uint32_t frames)>;
    struct Callbacks {
        std::function<void(const AudioStreamBasicDescription& format, std::uint32_t maxFrames)> prepare;
        std::function<void()> unprepare;
        std::function<void(std::uint32_t frames, std::uint32_t flags, AudioBufferList* list,
            const platform::MediaTimeRange& range, const SourceFetch& fetch)>
            process;
    };

    ZVKAudioProcessingTap(Callbacks callbacks, std::shared_ptr<void> client);
    ~ZVKAudioProcessingTap();

    // The renderer's side.
    void prepare(const AudioStreamBasicDescription& format, std::uint32_t maxFrames);
    void process(std::uint32_t frames, std::uint32_t flags, AudioBufferList* list,
        const platform::MediaTimeRange& range, const SourceFetch& fetch);

private:
    Callbacks m_callbacks;
    std::shared_ptr<void> m_client;
    bool m_prepared = false;
};

// One track's entry of an audio mix: the track it applies to and the tap on its audio.
struct ZVK_EXPORT ZVKAudioMixInputParameters {
    std::int32_t trackID = 0;
    std::shared_ptr<ZVKAudioProcessingTap> audioTapProcessor;
};

struct ZVK_EXPORT ZVKAudioMix {
    std::vector<std::shared_ptr<ZVKAudioMixInputParameters>> inputParameters;
    // The tap of a track, or null.
    std::shared_ptr<ZVKAudioProcessingTap> tapForTrack(std::int32_t trackID) const;
};
