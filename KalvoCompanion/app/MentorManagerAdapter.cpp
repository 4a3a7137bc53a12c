/*
 * Hands startup, the user fetch, deep links and saving to the MentorAPIManager, translating types
 * on the way. The returned tasks are the manager's own, passed through without a coroutine here.
 */
#include "MentorManagerAdapter.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"

namespace kalvo {

MentorManagerAdapter::MentorManagerAdapter(MentorAPIManager& manager)
    : m_manager(manager)
{
}

QCoro::Task<> MentorManagerAdapter::start()
{
    return m_manager.start();
}

QCoro::Task<> MentorManagerAdapter::fetchCurrentUser()
{
    return m_manager.fetchCurrentUser();
}

QCoro::Task<> MentorManagerAdapter::handleDeepLinks(std::vector<DeeplinkParser> links)
{
    std::vector<MentorAPIManager::DeepLink> converted;
    converted.reserve(links.size());
    for (const auto& link : links) {
        MentorAPIManager::DeepLink deepLink;
        // Anything other than start becomes add, so a further parser action would also arrive as
        // add unless it is mapped here.
        deepLink.action = link.action == DeeplinkParser::Actions::start ? MentorAPIManager::DeepLink::Action::start
                                                                        : MentorAPIManager::DeepLink::Action::add;
        deepLink.query = link.query;
        converted.push_back(std::move(deepLink));
    }
    return m_manager.handleDeepLinks(std::move(converted));
}

std::optional<platform::Error> MentorManagerAdapter::saveCachedMentors()
{
    try {
        m_manager.saveCachedMentors();
    } catch (const platform::ErrorException& failure) {
        // This error is passed on unchanged. Other standard exceptions keep only their text, with
        // code 0, and one not derived from std::exception still leaves this method.
        return failure.error();
    } catch (const std::exception& failure) {
        return platform::Error { QStringLiteral("MentorAPIManager"), 0, QString::fromUtf8(failure.what()) };
    }
    return std::nullopt;
}

} // namespace kalvo
