#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAssetTrack.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioMix.h"
#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Timed media as the player, the movie view and the timeline pictures read it: a media file,
// probed once (its tracks with their sizes, time scales, preferred transforms and sound formats,
// and its precise duration: the end of its last frame or sample), or an edit made of files (a
// subclass, which draws and mixes them). Its pictures and sound are read through readers, each
// with its own decoding state, so that every user reads at its own pace.
class ZVK_EXPORT ZVKAsset {
    struct Private { };

public:
    struct Track {
        std::shared_ptr<ZVKAssetTrack> assetTrack; // path, track id (stream index + 1), media type
        int streamIndex = 0;
        platform::Size naturalSize;
        std::int32_t naturalTimeScale = 0;
        platform::AffineTransform preferredTransform;
        platform::MediaTime duration;
        // Sound tracks: the recorded rate and channel count.
        double sampleRate = 0;
        int channelCount = 0;
        // Marked in its file as one that plays (of alternatives, such as languages, one is).
        bool enabled = true;
    };

    // The picture of the asset at any time; one thread at a time. Reading forward decodes on,
    // reading back seeks.
    class ZVK_EXPORT PictureReader {
    public:
        virtual ~PictureReader() = default;
        // The picture showing at `time` (BGRA, upright as recorded: the preferred transform is
        // not applied) and its own time; null when there is none or it cannot be read.
        virtual platform::PixelBufferRef frameAt(platform::MediaTime time, platform::MediaTime* actualTime) = 0;
    };

    // The asset's sound from a point on as interleaved 32-bit float of one rate and channel
    // count, in blocks of at most kBlockFrames: each sound track through its tap in the audio mix,
    // summed. One thread at a time.
    class ZVK_EXPORT SoundReader {
    public:
        static constexpr std::int64_t kBlockFrames = 1024;
        virtual ~SoundReader() = default;
        // The next block into `samples` (frames × channels); false at the end or on a failure.
        virtual bool renderNextBlock(std::vector<float>& samples, std::int64_t& frames) = 0;
        virtual bool failed() const = 0;
        // Reading goes on from `time` (counted from the asset's start).
        virtual bool seekToTime(platform::MediaTime time) = 0;
        // The taps from the next block on; null gives back the asset's own (none for a file).
        virtual void setAudioMix(std::shared_ptr<ZVKAudioMix> audioMix) = 0;
    };

    explicit ZVKAsset(Private);
    virtual ~ZVKAsset();
    ZVKAsset(const ZVKAsset&) = delete;
    ZVKAsset& operator=(const ZVKAsset&) = delete;

    // An asset that is not playable when the file does not open as media.
    static std::shared_ptr<ZVKAsset> assetWithPath(const std::string& path);

    // The file the asset reads (what a URL asset's URL names); empty for an edit.
    const std::string& path() const { return m_path; }
    bool isPlayable() const { return m_isPlayable; }
    const platform::MediaTime& duration() const { return m_duration; }
    const std::vector<Track>& tracks() const { return m_tracks; }
    std::vector<Track> tracksWithMediaType(const std::string& mediaType) const;

    // A file shows its first video track; null without one.
    virtual std::unique_ptr<PictureReader> newPictureReader() const;
    // A file's sound from its start: its enabled sound tracks (the first one when none is
    // marked); null without sound, or for a rate or channel count that is not positive.
    virtual std::unique_ptr<SoundReader> newSoundReader(int sampleRateHz, int channels) const;

    // 1 turned by 90°, 2 by -90°, 3 by 180°, 4 anything else: the transform's angle, atan2 in
    // single precision, rounded to whole degrees.
    static std::int64_t orientationOfTransform(const platform::AffineTransform& transform);

protected:
    // For subclasses, which fill in the fields.
    ZVKAsset() = default;

    std::string m_path;
    bool m_isPlayable = false;
    platform::MediaTime m_duration = platform::MediaTime::zero();
    std::vector<Track> m_tracks;
};
