/*
 * Keeps the cached companions and the current one, and changes them at launch, on deep links and
 * on a fresh download. The constructor loads the cache and merges the built-in list; start() then
 * filters it, restores the last used companion, trims the surplus and updates favourites.
 * Selection runs through setCurrentMentor, which stamps, saves and assigns. The coroutines read
 * the cached list after awaiting a fetch, as it can change while they are suspended.
 */
#include "MentorAPIManager.h"

#include "KalvoAPIClient.h"
#include "KalvoCompanion/catalog/CompanionPaths.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"

#include <QDateTime>
#include <QtGlobal>

#include <algorithm>
#include <cmath>

// The built-in companions list lives in this static library's resources; register them
// explicitly, as the linker may drop the unreferenced initialiser.
static void initializeMentorResources()
{
    // Q_INIT_RESOURCE does not work inside a namespace, which is why this function stands at file
    // scope.
    Q_INIT_RESOURCE(mentors);
}

namespace kalvo {

namespace {

std::optional<MentorAPIManager::Environment>& sharedEnvironment()
{
    static std::optional<MentorAPIManager::Environment> environment;
    return environment;
}

MentorAPIManager::Environment defaultEnvironment()
{
    MentorAPIManager::Environment environment;
    environment.baseURL = MentorAPIManager::productAPIBaseURL();
    const QString search = qEnvironmentVariable("KALVO_WIDGET_SEARCH_URL");
    // An unset variable and an empty one both read as empty, so either selects the default
    // address.
    environment.widgetSearchURL
        = QUrl(search.isEmpty() ? QStringLiteral("https://search.kalvo.ai/api/search") : search);
    return environment;
}

} // namespace

void MentorAPIManager::configureShared(Environment environment)
{
    sharedEnvironment() = std::move(environment);
}

MentorAPIManager& MentorAPIManager::shared()
{
    // The environment is copied on the first call; later configuration does not reach this
    // instance.
    static MentorAPIManager manager(sharedEnvironment().value_or(defaultEnvironment()));
    return manager;
}

MentorAPIManager::MentorAPIManager(Environment environment)
    : m_environment(std::move(environment))
{
    initializeMentorResources();
    // The cache comes first so that the built-in companions are merged into it. A failed merge is
    // only logged, leaving the cached list usable.
    loadCachedMentors();
    try {
        syncBuiltInMentors();
    } catch (const std::exception& error) {
        logger.logDebug(QStringLiteral("built-in companions not merged: %1").arg(QString::fromUtf8(error.what())));
    }
}

// Records the choice without touching the time of use or saving the list; setCurrentMentor adds
// both.
void MentorAPIManager::assignCurrentMentor(const MentorInfoRef& mentor)
{
    currentMentor = mentor;
    saveLastUsedMentorID();
}

void MentorAPIManager::setCurrentMentor(const MentorInfoRef& mentor)
{
    // Stamped before saving, so the written list carries the new time. The companion must not be
    // null.
    mentor->lastUsedTime = QDateTime::currentDateTimeUtc();
    try {
        saveCachedMentors();
    } catch (const std::exception&) {
        // The companion becomes current even when the list could not be written.
    }
    assignCurrentMentor(mentor);
}

void MentorAPIManager::selectCachedMentor(int index)
{
    const auto list = cachedMentors.value();
    // Out-of-range indexes are ignored: with three entries, -1 and 3 both do nothing. The sign is
    // tested before the cast, which would turn -1 into a huge number.
    if (index >= 0 && size_t(index) < list.size())
        setCurrentMentor(list[size_t(index)]);
}

bool MentorAPIManager::isMoreRecentlyUsed(const MentorInfoRef& first, const MentorInfoRef& second)
{
    // The qualified name is needed: inside the class, the plain one would find this member instead
    // of the namespace function.
    return kalvo::isMoreRecentlyUsed(*first, *second);
}

QCoro::Task<> MentorAPIManager::start()
{
    if (isStarted)
        co_return;
    // Set before the first suspension, so a second call returns at once even while the first is
    // still waiting.
    isStarted = true;

    auto list = cachedMentors.value();
    // Runs before the last used companion is looked up, so one without a valid cache cannot be
    // chosen.
    std::erase_if(list, [](const MentorInfoRef& mentor) { return !mentor->cache || !mentor->cache->isValid(); });
    cachedMentors = list;

    const QString lastUsed = defaults().string(QStringLiteral("lastUsedMentorID")).value_or(QString());
    if (!list.empty()) {
        auto it = std::find_if(list.begin(), list.end(),
            [&](const MentorInfoRef& mentor) { return mentor->details.mentorId == lastUsed; });
        // Falls back to the first entry when the remembered id is missing or no longer in the
        // list.
        setCurrentMentor(it != list.end() ? *it : list.front());
    }
    // Each step has its own handler, so a failed trim does not hold up the favourites, and a
    // failed request does not fail the launch.
    try {
        co_await trimCachedMentors();
    } catch (const std::exception&) {
    }
    try {
        co_await refreshFavoriteStatuses();
    } catch (const std::exception&) {
    }
}

QCoro::Task<> MentorAPIManager::trimCachedMentors()
{
    auto sorted = cachedMentors.value();
    if (sorted.size() <= size_t(maximumCachedMentors))
        co_return;
    // Most recently used first, so the surplus sits at the end: with two companions over the
    // limit, the last two go. Looping over a sorted copy keeps removals from disturbing the
    // iteration.
    std::stable_sort(sorted.begin(), sorted.end(), &MentorAPIManager::isMoreRecentlyUsed);
    for (size_t i = maximumCachedMentors; i < sorted.size(); ++i) {
        try {
            removeCachedMentor(sorted[i]);
        } catch (const std::exception&) {
            // Try the next one.
        }
    }
    defaults().set(QStringLiteral("lastAppLaunchDate"), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

QCoro::Task<> MentorAPIManager::refreshFavoriteStatuses()
{
    if (!m_environment.apiClient)
        co_return;
    // If the request fails, it throws before the loop and the old flags stay. On success each flag
    // is set or cleared to match the reply.
    const QStringList favourites = co_await m_environment.apiClient->getFavoriteCompanionIdentifiers();
    const auto list = cachedMentors.value();
    for (const auto& mentor : list)
        mentor->isFavorite = favourites.contains(mentor->details.mentorId);
    logger.logDebug(QStringLiteral("updated favorites status. %1").arg(list.size()));
}

QCoro::Task<> MentorAPIManager::fetchCurrentUser()
{
    const UserInfo user = co_await fetchUserInfo();
    // Assigned after the fetch has succeeded, so a failure keeps the previous user.
    currentUser = user;
    if (!m_environment.analytics)
        co_return;
    if (user.accountCreatedAt)
        m_environment.analytics->setUserProperty(
            QStringLiteral("timestamp_user_account_creation"), qint64(user.accountCreatedAt->toMSecsSinceEpoch()));
    // An empty id counts as no twin, and the property is sent in both cases.
    m_environment.analytics->setUserProperty(
        QStringLiteral("has_digital_twin"), user.mentorId.has_value() && !user.mentorId->isEmpty());
}

QCoro::Task<> MentorAPIManager::handleDeepLinks(std::vector<DeepLink> links)
{
    if (links.empty()) {
        logger.logError(QStringLiteral("triggered with empty deeplinks array, could be in wrong format"));
        co_return;
    }
    // Check the whole batch before anything is fetched: one bad link drops it all, and an id
    // from outside is used only when it is a plain token.
    for (const auto& link : links) {
        if (!link.query || link.query->isEmpty() || !isValidCompanionIdentifier(link.query->first()))
            throw FailureError(Failure::wrongDeeplink);
    }
    MentorInfoList found;
    MentorInfoList fetched;
    for (const auto& link : links) {
        const QString id = link.query->first();
        // Read again for each link, since an earlier fetch may have suspended long enough for the
        // list to change.
        const auto cached = cachedMentors.value();
        auto it = std::find_if(
            cached.begin(), cached.end(), [&](const MentorInfoRef& mentor) { return mentor->details.mentorId == id; });
        if (it != cached.end())
            found.push_back(*it);
        else
            fetched.push_back(co_await fetchMentor(id));
    }
    // With no fetched companion, the first cached one becomes current at once. Otherwise the
    // fetched ones wait: if A is cached and B is not, B is stored for later and A is not selected.
    if (fetched.empty()) {
        if (!found.empty())
            setCurrentMentor(found.front());
        co_return;
    }
    for (const auto& mentor : fetched) {
        if (m_environment.apiClient) {
            // Marking as favourite is best effort; on failure the flag stays as it was and the
            // download is still queued.
            try {
                co_await m_environment.apiClient->addFavoriteCompanion(mentor);
                mentor->isFavorite = true;
            } catch (const std::exception&) {
            }
        }
        if (m_environment.downloads)
            m_environment.downloads->enqueue(mentor, false);
    }
    // Stored before the notification, so an observer can call activatePendingExternalMentor
    // straight away.
    externalMentors = fetched;
    platform::NotificationCenter::defaultCenter().post(QString::fromLatin1(didHandleDeeplinkNotification));
}

void MentorAPIManager::activatePendingExternalMentor()
{
    if (!externalMentors || externalMentors->empty())
        return;
    // Only the first companion is activated, and the whole list is then dropped. The local copy
    // outlives the reset, and a repeated call finds nothing pending.
    const MentorInfoRef mentor = externalMentors->front();
    externalMentors.reset();
    setCurrentMentor(mentor);
}

QCoro::Task<> MentorAPIManager::redownloadMentor(MentorInfoRef old)
{
    // Fetching first means a failure leaves the old entry and its files untouched.
    const MentorInfoRef fresh = co_await fetchMentor(old->details.mentorId);
    auto list = cachedMentors.value();
    auto it = std::find_if(list.begin(), list.end(),
        [&](const MentorInfoRef& mentor) { return mentor->details.mentorId == fresh->details.mentorId; });
    if (it == list.end()) {
        list.push_back(fresh);
        cachedMentors = list;
        setCurrentMentor(fresh);
        co_return;
    }
    *it = fresh;
    cachedMentors = list;
    // The window is detached before the old data is deleted, so files do not disappear under a
    // companion still on show.
    if (m_environment.detachCompanionWindow)
        m_environment.detachCompanionWindow();
    old->removeDownloadedData();
    setCurrentMentor(fresh);
}

} // namespace kalvo
