#include "OrbiskCorvex/core/inputs/ZVKMediaPlayerItem.h"

#include "platform/engine/MediaDecoder.h"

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
    std::string path = localPath(url);
    std::shared_ptr<ZVKMediaPlayerItem> item(new ZVKMediaPlayerItem(std::move(path)));
    item->m_loadingQueue.post([weakItem = std::weak_ptr<ZVKMediaPlayerItem>(item)] {
        if (auto self = weakItem.lock())
            self->load();
    });
    return item;
}

ZVKMediaPlayerItem::ZVKMediaPlayerItem(std::string path)
    : m_path(std::move(path))
    , m_loadingQueue("com.orbisk.corvex.mediaplayeritem")
{
}

ZVKMediaPlayerItem::~ZVKMediaPlayerItem()
{
    if (!m_loadingQueue.isCurrent())
        m_loadingQueue.stop();
}

void ZVKMediaPlayerItem::load()
{
    const auto probe = m_path.empty() ? std::nullopt : platform::probeMedia(m_path);
    if (probe) {
        std::lock_guard lock(m_lock);
        // Track ids in the file's order, audio before video as the probe reports them.
        if (probe->hasAudio)
            m_tracks.push_back(std::make_shared<ZVKAssetTrack>(ZVKAssetTrack { m_path, 1, ZVKMediaTypeAudio }));
        if (probe->hasVideo)
            m_tracks.push_back(std::make_shared<ZVKAssetTrack>(
                ZVKAssetTrack { m_path, std::int32_t(m_tracks.size() + 1), ZVKMediaTypeVideo }));
        m_duration = probe->duration;
    }
    const std::int64_t status = probe && (probe->hasAudio || probe->hasVideo) ? statusReadyToPlay : statusFailed;
    willChangeValueForKey("status");
    m_status.store(status);
    didChangeValueForKey("status");
}

void ZVKMediaPlayerItem::waitUntilLoaded() const
{
    if (m_status.load() == statusUnknown && !m_loadingQueue.isCurrent())
        m_loadingQueue.runSync([] {});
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

platform::PixelBufferRef ZVKMediaPlayerItem::copyPixelBufferForItemTime(
    platform::MediaTime itemTime, platform::MediaTime* actualTime)
{
    std::lock_guard lock(m_outputLock);
    const bool behind = m_outputFrameTime.isNumeric() && itemTime < m_outputFrameTime;
    if (!m_outputDecoder || behind) {
        m_outputDecoder = platform::VideoDecoder::open(m_path);
        if (!m_outputDecoder)
            return nullptr;
        if (itemTime > platform::MediaTime::zero())
            m_outputDecoder->seek(itemTime);
        m_outputFrame = nullptr;
        m_nextFrame = nullptr;
        m_outputFrameTime = m_nextFrameTime = platform::MediaTime::invalid();
    }
    // Decode forward until the next frame lies after the time asked for.
    for (;;) {
        if (!m_nextFrame) {
            auto sample = m_outputDecoder->nextFrame();
            if (!sample)
                break;
            m_nextFrame = sample->imageBuffer();
            m_nextFrameTime = sample->presentationTimeStamp();
        }
        if (m_outputFrame && itemTime < m_nextFrameTime)
            break;
        if (!m_outputFrame && itemTime < m_nextFrameTime) {
            // The first frame after a seek may lie after the time: it is what shows.
            m_outputFrame = std::move(m_nextFrame);
            m_outputFrameTime = m_nextFrameTime;
            break;
        }
        m_outputFrame = std::move(m_nextFrame);
        m_outputFrameTime = m_nextFrameTime;
    }
    if (actualTime)
        *actualTime = m_outputFrameTime;
    return m_outputFrame;
}

platform::PixelBufferRef ZVKMediaPlayerItem::copyImageAtTime(
    platform::MediaTime time, platform::MediaTime* actualTime) const
{
    auto decoder = platform::VideoDecoder::open(m_path);
    if (!decoder)
        return nullptr;
    if (time > platform::MediaTime::zero())
        decoder->seek(time);
    platform::Ref<platform::SampleBuffer> shown;
    while (auto sample = decoder->nextFrame()) {
        if (shown && time < sample->presentationTimeStamp())
            break;
        shown = std::move(sample);
        if (time < shown->presentationTimeStamp())
            break;
    }
    if (!shown)
        return nullptr;
    if (actualTime)
        *actualTime = shown->presentationTimeStamp();
    return shown->imageBuffer();
}
