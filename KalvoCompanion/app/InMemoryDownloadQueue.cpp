/*
 * Keeps an ordered list of companions, unique by id, and converts it to and from JSON. restore()
 * refills the list through enqueue(), so saved data obeys the same duplicate rule as live
 * requests. Starting a download only logs how many companions wait.
 */
#include "InMemoryDownloadQueue.h"

#include "platform/core/Logger.h"

#include <algorithm>

namespace kalvo {

namespace {

const platform::Logger& logger()
{
    static const platform::Logger instance("InMemoryDownloadQueue");
    return instance;
}

} // namespace

void InMemoryDownloadQueue::restore(const std::optional<QByteArray>& saved)
{
    // Cleared before the check, so a missing or empty save leaves an empty queue and not the
    // previous one.
    m_mentors.clear();
    if (!saved || saved->isEmpty())
        return;
    try {
        for (auto& mentor : decodeMentorList(platform::json::parse(*saved))) {
            if (mentor)
                enqueue(mentor, false);
        }
    } catch (const std::exception& error) {
        // Entries added before the exception go too, so no partly restored list remains.
        m_mentors.clear();
        logger().logError(QStringLiteral("The saved download queue was dropped: ") + QString::fromUtf8(error.what()));
    }
}

void InMemoryDownloadQueue::startNextDownload()
{
    if (!m_mentors.empty())
        logger().logInfo(QStringLiteral("Companions waiting for download: %1").arg(m_mentors.size()));
}

platform::json::Json InMemoryDownloadQueue::queue() const
{
    return encodeMentorList(m_mentors);
}

void InMemoryDownloadQueue::enqueue(const MentorInfoRef& mentor, bool prioritize)
{
    if (!mentor)
        return;
    const bool queued = std::any_of(m_mentors.begin(), m_mentors.end(),
                                    [&](const MentorInfoRef& entry) { return entry && entry->id() == mentor->id(); });
    if (queued && !prioritize)
        return;
    // Removing by id first lets an entry move: with A, B, C queued, prioritizing C gives C, A, B.
    cancelDownload(mentor);
    if (prioritize)
        m_mentors.insert(m_mentors.begin(), mentor);
    else
        m_mentors.push_back(mentor);
}

void InMemoryDownloadQueue::cancelDownload(const MentorInfoRef& mentor)
{
    if (!mentor)
        return;
    std::erase_if(m_mentors, [&](const MentorInfoRef& queued) { return queued && queued->id() == mentor->id(); });
}

} // namespace kalvo
