#pragma once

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
#include <vector>

namespace platform {
class VideoDecoder;
}

// "ZVKMediaPlayerItemDidPlayToEndTimeNotification": the item (the sender) played to its end.
ZVK_EXPORT extern const char ZVKMediaPlayerItemDidPlayToEndTimeNotification[];

// A media file a ZVKMediaPlayer plays: loaded on a queue of its own ("status" goes from 0 to 1,
// ready to play, or 2, failed), with its tracks, an optional audio mix whose taps see the audio
// as it plays, and its frames by time.
class ZVK_EXPORT ZVKMediaPlayerItem : public platform::KeyValueObservable,
                                      public std::enable_shared_from_this<ZVKMediaPlayerItem> {
public:
    enum Status : std::int64_t { statusUnknown = 0, statusReadyToPlay = 1, statusFailed = 2 };

    // A "file" URL or a local path.
    static std::shared_ptr<ZVKMediaPlayerItem> initWithURL(const std::string& url);
    ~ZVKMediaPlayerItem();

    std::int64_t status() const { return m_status.load(); }
    // Returns once loading has ended (at once when it has).
    void waitUntilLoaded() const;
    // Runs `work` on the loading queue once loading has ended.
    void performWhenLoaded(std::function<void()> work) const { m_loadingQueue.post(std::move(work)); }
    const std::string& path() const { return m_path; }
    std::vector<std::shared_ptr<ZVKAssetTrack>> tracks() const;
    // The first audio track in the file's order, or null.
    std::shared_ptr<ZVKAssetTrack> firstAudioAssetTrack() const;
    bool containsAudio() const { return firstAudioAssetTrack() != nullptr; }
    platform::MediaTime duration() const;

    std::shared_ptr<ZVKAudioMix> audioMix() const;
    void setAudioMix(std::shared_ptr<ZVKAudioMix> audioMix);

    // The frame showing at `itemTime` (its time at or before it, the next one after), or null;
    // its time goes to `actualTime`. Meant for one puller at a time, in increasing times.
    platform::PixelBufferRef copyPixelBufferForItemTime(platform::MediaTime itemTime, platform::MediaTime* actualTime);
    // The same from a decoder of its own: a still at any time.
    platform::PixelBufferRef copyImageAtTime(platform::MediaTime time, platform::MediaTime* actualTime) const;

protected:
    explicit ZVKMediaPlayerItem(std::string path);

private:
    void load();

    const std::string m_path;
    std::atomic<std::int64_t> m_status { statusUnknown };
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<ZVKAssetTrack>> m_tracks;
    platform::MediaTime m_duration = platform::MediaTime::invalid();
    std::shared_ptr<ZVKAudioMix> m_audioMix;
    std::mutex m_outputLock;
    std::unique_ptr<platform::VideoDecoder> m_outputDecoder;
    platform::PixelBufferRef m_outputFrame;
    platform::MediaTime m_outputFrameTime = platform::MediaTime::invalid();
    platform::PixelBufferRef m_nextFrame;
    platform::MediaTime m_nextFrameTime = platform::MediaTime::invalid();
    platform::SerialQueue m_loadingQueue;
};
