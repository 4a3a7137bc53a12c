#pragma once

#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/core/inputs/ZVKAssetTrack.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioMix.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/SerialQueue.h"
#include "platform/engine/KeyValueObservable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// "ZVKMediaPlayerItemDidPlayToEndTimeNotification": the item (the sender) played to its end.
ZVK_EXPORT extern const char ZVKMediaPlayerItemDidPlayToEndTimeNotification[];

// What a ZVKMediaPlayer plays: an asset (a media file, or an edit), loaded on a queue of its own
// ("status" goes from 0 to 1, ready to play, or 2, failed), with its tracks, an optional audio
// mix whose taps see the audio as it plays (in place of the asset's own), and its frames by
// time.
class ZVK_EXPORT ZVKMediaPlayerItem : public platform::KeyValueObservable,
                                      public std::enable_shared_from_this<ZVKMediaPlayerItem> {
public:
    enum Status : std::int64_t { statusUnknown = 0, statusReadyToPlay = 1, statusFailed = 2 };

    // A "file" URL or a local path.
    static std::shared_ptr<ZVKMediaPlayerItem> initWithURL(const std::string& url);
    // Null for a null asset.
    static std::shared_ptr<ZVKMediaPlayerItem> initWithAsset(std::shared_ptr<ZVKAsset> asset);
    ~ZVKMediaPlayerItem();

    std::int64_t status() const { return m_status.load(); }
    // Returns once loading has ended (at once when it has).
    void waitUntilLoaded() const;
    // Runs `work` on the loading queue once loading has ended.
    void performWhenLoaded(std::function<void()> work) const { m_loadingQueue.post(std::move(work)); }
    // The file the asset reads; empty for an edit.
    const std::string& path() const { return m_path; }
    // Null until loaded from a URL.
    std::shared_ptr<ZVKAsset> asset() const;
    std::vector<std::shared_ptr<ZVKAssetTrack>> tracks() const;
    // The first audio track in the file's order, or null.
    std::shared_ptr<ZVKAssetTrack> firstAudioAssetTrack() const;
    bool containsAudio() const { return firstAudioAssetTrack() != nullptr; }
    platform::MediaTime duration() const;

    std::shared_ptr<ZVKAudioMix> audioMix() const;
    void setAudioMix(std::shared_ptr<ZVKAudioMix> audioMix);

    // The frame showing at `itemTime` (its time at or before it, the first one before it starts,
    // the last after the end), or null; its time goes to `actualTime`. The same frame asked for
    // again is the same buffer. Meant for one puller at a time, in increasing times.
    platform::PixelBufferRef copyPixelBufferForItemTime(platform::MediaTime itemTime, platform::MediaTime* actualTime);
    // The same from a reader of its own: a still at any time.
    platform::PixelBufferRef copyImageAtTime(platform::MediaTime time, platform::MediaTime* actualTime) const;

protected:
    ZVKMediaPlayerItem(std::string path, std::shared_ptr<ZVKAsset> asset);

private:
    void load();
    // The asset once loading has ended; null when it failed.
    std::shared_ptr<ZVKAsset> loadedAsset() const;

    const std::string m_path;
    std::atomic<std::int64_t> m_status { statusUnknown };
    mutable std::mutex m_lock;
    std::shared_ptr<ZVKAsset> m_asset;
    std::vector<std::shared_ptr<ZVKAssetTrack>> m_tracks;
    platform::MediaTime m_duration = platform::MediaTime::invalid();
    std::shared_ptr<ZVKAudioMix> m_audioMix;
    // A reader may wait on other queues, and such a wait lets its thread run work handed back to
    // it, which may read again: the thread reading (the reader's owner) is then answered with
    // what it read last instead of waiting for itself.
    struct Reading {
        std::mutex lock;
        std::atomic<std::thread::id> owner {};
        std::unique_ptr<ZVKAsset::PictureReader> reader;
        platform::PixelBufferRef lastFrame;
        platform::MediaTime lastTime = platform::MediaTime::invalid();
    };
    platform::PixelBufferRef read(Reading& reading, platform::MediaTime time, platform::MediaTime* actualTime) const;
    Reading m_output;
    mutable Reading m_still;
    platform::SerialQueue m_loadingQueue;
};
