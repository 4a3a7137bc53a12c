/*
 * Loads a file or asset on a serial queue of its own, then answers for its tracks, duration and
 * frames. Both factories post load first, so later work on that queue finds loading ended. load
 * fills the fields under m_lock before it sets the status, so whoever sees ready finds them
 * filled. Frames go through read, with one lazily made reader for the pulled output and another
 * for stills.
 */
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayerItem.h"

const char ZVKMediaPlayerItemDidPlayToEndTimeNotification[] = "ZVKMediaPlayerItemDidPlayToEndTimeNotification";

namespace {

// "file:///a/b" and "file:/a/b" as "/a/b"; other text as it is.
std::string localPath(const std::string& url)
{
    if (!url.starts_with("file:"))
        return url;
    std::string path = url.substr(5);
    if (path.starts_with("//"))
        path = path.substr(path.find('/', 2) == std::string::npos ? path.size() : path.find('/', 2));
    return path;
}

} // namespace

std::shared_ptr<ZVKMediaPlayerItem> ZVKMediaPlayerItem::initWithURL(const std::string& url)
{
    std::shared_ptr<ZVKMediaPlayerItem> item(new ZVKMediaPlayerItem(localPath(url), nullptr));
    item->m_loadingQueue.post([weakItem = std::weak_ptr<ZVKMediaPlayerItem>(item)] {
        if (auto self = weakItem.lock())
            self->load();
    });
    return item;
}

std::shared_ptr<ZVKMediaPlayerItem> ZVKMediaPlayerItem::initWithAsset(std::shared_ptr<ZVKAsset> asset)
{
    if (!asset)
        return nullptr;
    // Read before the call below: argument order is not fixed there, and the asset could already
    // have been moved from.
    std::string path = asset->path();
    std::shared_ptr<ZVKMediaPlayerItem> item(new ZVKMediaPlayerItem(std::move(path), std::move(asset)));
    item->m_loadingQueue.post([weakItem = std::weak_ptr<ZVKMediaPlayerItem>(item)] {
        if (auto self = weakItem.lock())
            self->load();
    });
    return item;
}

ZVKMediaPlayerItem::ZVKMediaPlayerItem(std::string path, std::shared_ptr<ZVKAsset> asset)
    : m_path(std::move(path))
    , m_asset(std::move(asset))
    , m_loadingQueue("com.orbisk.corvex.mediaplayeritem")
{
}

ZVKMediaPlayerItem::~ZVKMediaPlayerItem()
{
    // The load task holds the item while it runs and may be its last owner. This then runs on the
    // loading queue, which cannot wait for its own end.
    if (!m_loadingQueue.isCurrent())
        m_loadingQueue.stop();
}

void ZVKMediaPlayerItem::load()
{
    // A URL is probed here, off the caller's thread; an asset was probed when it was made.
    std::shared_ptr<ZVKAsset> asset = this->asset();
    if (!asset && !m_path.empty())
        asset = ZVKAsset::assetWithPath(m_path);
    const bool playable = asset && asset->isPlayable();
    {
        std::lock_guard lock(m_lock);
        m_asset = asset;
        if (playable) {
            for (const ZVKAsset::Track& track : asset->tracks())
                m_tracks.push_back(track.assetTrack);
            m_duration = asset->duration();
        }
    }
    // The lock is released by now, so an observer of "status" can call asset, tracks or duration,
    // which take it.
    willChangeValueForKey("status");
    m_status.store(playable ? statusReadyToPlay : statusFailed);
    didChangeValueForKey("status");
}

void ZVKMediaPlayerItem::waitUntilLoaded() const
{
    // An empty task returns only after the load posted before it. On the loading queue itself this
    // would wait for itself, so it returns at once there.
    if (m_status.load() == statusUnknown && !m_loadingQueue.isCurrent())
        m_loadingQueue.runSync([] {});
}

std::shared_ptr<ZVKAsset> ZVKMediaPlayerItem::asset() const
{
    std::lock_guard lock(m_lock);
    return m_asset;
}

std::shared_ptr<ZVKAsset> ZVKMediaPlayerItem::loadedAsset() const
{
    waitUntilLoaded();
    return m_status.load() == statusReadyToPlay ? asset() : nullptr;
}

std::vector<std::shared_ptr<ZVKAssetTrack>> ZVKMediaPlayerItem::tracks() const
{
    std::lock_guard lock(m_lock);
    return m_tracks;
}

std::shared_ptr<ZVKAssetTrack> ZVKMediaPlayerItem::firstAudioAssetTrack() const
{
    for (const auto& track : tracks())
        if (track->mediaType == ZVKMediaTypeAudio)
            return track;
    return nullptr;
}

platform::MediaTime ZVKMediaPlayerItem::duration() const
{
    std::lock_guard lock(m_lock);
    return m_duration;
}

std::shared_ptr<ZVKAudioMix> ZVKMediaPlayerItem::audioMix() const
{
    std::lock_guard lock(m_lock);
    return m_audioMix;
}

void ZVKMediaPlayerItem::setAudioMix(std::shared_ptr<ZVKAudioMix> audioMix)
{
    std::shared_ptr<ZVKAudioMix> previous;
    {
        std::lock_guard lock(m_lock);
        previous = std::exchange(m_audioMix, std::move(audioMix));
    }
}

platform::PixelBufferRef ZVKMediaPlayerItem::read(
    Reading& reading, platform::MediaTime time, platform::MediaTime* actualTime) const
{
    // Tested before locking, because the mutex is not recursive. No other thread stores this
    // thread's id, so a match means a nested read.
    if (reading.owner.load() == std::this_thread::get_id()) {
        if (actualTime)
            *actualTime = reading.lastTime;
        return reading.lastFrame;
    }
    std::lock_guard lock(reading.lock);
    reading.owner = std::this_thread::get_id();
    // Declared after the lock, so it is destroyed first: the owner is cleared while the mutex is
    // still held. Cleared later, it could wipe the id of the next reading thread.
    struct Release {
        Reading& reading;
        ~Release() { reading.owner = std::thread::id(); }
    } release { reading };
    if (!reading.reader) {
        const auto asset = loadedAsset();
        reading.reader = asset ? asset->newPictureReader() : nullptr;
        if (!reading.reader)
            return nullptr;
    }
    platform::MediaTime shown = platform::MediaTime::invalid();
    auto frame = reading.reader->frameAt(time, &shown);
    // A miss keeps the last good frame and time for nested reads.
    if (frame) {
        reading.lastFrame = frame;
        reading.lastTime = shown;
    }
    if (actualTime)
        *actualTime = shown;
    return frame;
}

platform::PixelBufferRef ZVKMediaPlayerItem::copyPixelBufferForItemTime(
    platform::MediaTime itemTime, platform::MediaTime* actualTime)
{
    return read(m_output, itemTime, actualTime);
}

platform::PixelBufferRef ZVKMediaPlayerItem::copyImageAtTime(
    platform::MediaTime time, platform::MediaTime* actualTime) const
{
    return read(m_still, time, actualTime);
}
