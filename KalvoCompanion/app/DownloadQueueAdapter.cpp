/*
 * Forwards the program's queue requests to a MentorDownloadManager that it creates, and in turn
 * serves that manager as its backend, taking companion details and cached records from the
 * MentorAPIManager. Calls therefore run both ways through this object. The account manager is held
 * by reference and has to outlive it.
 */
#include "DownloadQueueAdapter.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"

namespace kalvo {

DownloadQueueAdapter::DownloadQueueAdapter(MentorAPIManager& mentors)
    : m_mentors(mentors)
{
    MentorDownloadManager::Configuration configuration;
    // The manager calls back through the private overrides below, which use m_mentors; the
    // initializer list has bound it before this pointer is handed out.
    configuration.backend = this;
    m_manager = MentorDownloadManager::create(configuration);
}

DownloadQueueAdapter::~DownloadQueueAdapter()
{
    // The task holds the manager; it must not reach back into this object afterwards.
    m_manager->reset();
}

MentorDownloadManagerInterface::State DownloadQueueAdapter::state() const
{
    // Each manager state other than downloading counts as idle here.
    return m_manager->state.value() == MentorDownloadManager::State::downloading ? State::downloading : State::idle;
}

void DownloadQueueAdapter::startNextDownload()
{
    m_manager->startNextDownload();
}

void DownloadQueueAdapter::stopCurrentDownload()
{
    m_manager->stopCurrentDownload();
}

platform::json::Json DownloadQueueAdapter::queue() const
{
    return m_manager->storedQueue();
}

void DownloadQueueAdapter::enqueue(const MentorInfoRef& mentor, bool prioritize)
{
    m_manager->enqueue(mentor, prioritize);
}

void DownloadQueueAdapter::cancelDownload(const MentorInfoRef& mentor)
{
    m_manager->cancelDownload(mentor);
}

QCoro::Task<> DownloadQueueAdapter::refreshMentorDetails(MentorInfoRef mentor, platform::CancelToken token)
{
    // Mentor and token are by-value parameters, so they live in the coroutine frame and can be
    // moved on.
    auto refresh = m_mentors.refreshMentorDetails(std::move(mentor), true, std::move(token));
    co_await std::move(refresh);
}

void DownloadQueueAdapter::storeCachedMentor(const MentorInfoRef& mentor)
{
    m_mentors.storeCachedMentor(mentor);
}

MentorInfoList DownloadQueueAdapter::cachedMentors() const
{
    return m_mentors.cachedMentors.value();
}

} // namespace kalvo
