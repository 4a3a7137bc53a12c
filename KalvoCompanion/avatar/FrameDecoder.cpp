/*
 * Keeps a queue of wanted files and a cache of decoded ones behind one mutex. request queues a
 * file and wakes the worker thread, runOneLocked decodes it into the cache, and take looks it up
 * there; load fills the same cache from the caller's thread.
 */
#include "KalvoCompanion/avatar/FrameDecoder.h"

#include <algorithm>

namespace kalvo {

FrameDecoder::FrameDecoder(std::function<QSize()> targetSize)
    : m_targetSize(std::move(targetSize))
{
    start("avatar-decode");
}

FrameDecoder::~FrameDecoder()
{
    // Stopped here because the thread uses this class's members and override, which are gone once
    // this destructor ends.
    stop();
}

void FrameDecoder::request(const QString& url)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_images.contains(url) || std::find(m_wanted.begin(), m_wanted.end(), url) != m_wanted.end())
            return;
        m_wanted.push_back(url);
    }
    m_wake.notify_one();
}

DecodedFrame FrameDecoder::take(const QString& url)
{
    std::lock_guard lock(m_mutex);
    return m_images.find(url);
}

QImage FrameDecoder::load(const QString& url)
{
    DecodedFrame image = take(url);
    if (!image.isNull())
        return image.image;
    image = readFrameImage(url, bound());
    if (!image.isNull()) {
        std::lock_guard lock(m_mutex);
        m_images.insert(url, image);
    }
    return image.image;
}

void FrameDecoder::clear()
{
    std::lock_guard lock(m_mutex);
    m_wanted.clear();
    m_images.clear();
}

void FrameDecoder::runOneLocked(platform::WakeCondition::Lock& lock)
{
    const QString url = m_wanted.front();
    m_wanted.pop_front();
    // Decoding runs unlocked so that request and take need not wait for it.
    lock.unlock();
    DecodedFrame image = readFrameImage(url, bound());
    lock.lock();
    if (!image.isNull())
        m_images.insert(url, std::move(image));
}

} // namespace kalvo
