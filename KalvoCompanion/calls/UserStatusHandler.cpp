/*
 * Publishes the user's own presence through a weakly held provider and keeps the last known
 * presence of watched users. Setting the status raises a pending flag, and a single background
 * loop sends until that flag stays down. Subscriptions use the same provider: the favourites are
 * fetched from the backend and compared with the list of the previous call before owners are let
 * go or asked for. Without a start or a living provider, publishing throws while unsubscribing
 * ends quietly. Coroutines check the lifetime token before using members after a wait, since the
 * handler may be gone by then.
 */
#include "UserStatusHandler.h"

#include "KalvoCompanion/account/backend/KalvoAPIClient.h"

#include <optional>

namespace kalvo {

// The enum has a single case, so the argument is not looked at; a second case would need a switch
// here.
const char* caseName(UserStatusHandler::Failure)
{
    return "handlerNotStarted";
}

UserStatusHandler& UserStatusHandler::shared()
{
    // Lives for the whole run.
    static auto* handler = new UserStatusHandler();
    return *handler;
}

UserStatusHandler::UserStatusHandler(KalvoAPIClient* api)
    : m_api(api)
{
}

void UserStatusHandler::start(std::weak_ptr<DataProviderDelegate> provider)
{
    if (m_started)
        return;
    dataProvider = std::move(provider);
    m_started = true;
}

void UserStatusHandler::setStatus(Status status)
{
    m_status = status;
    // Raised before the check, so a loop already running picks the change up and no second loop
    // starts. If busy and then online are set while away is being sent, one more send follows,
    // carrying online.
    isPublicationPending = true;
    if (!isPublishing)
        publishInBackground();
}

QCoro::Task<> UserStatusHandler::publishInBackground()
{
    // One publication at a time, each sending the status of its moment: a slow send (the socket
    // not yet connected) can then never overtake a later one, and the latest value goes last.
    auto alive = m_alive.token();
    isPublishing = true;
    while (isPublicationPending) {
        // Lowered before the send, not after it: a change arriving during the send raises it again
        // and brings another round.
        isPublicationPending = false;
        std::optional<QString> failure;
        bool notStarted = false;
        try {
            auto publishing = publishStatus();
            co_await std::move(publishing);
        } catch (const FailureError& error) {
            notStarted = true;
            failure = QString::fromUtf8(error.what());
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        // The handler may have been destroyed during the send. The catch blocks above touch only
        // locals for that reason; members are used from here on.
        if (alive.expired())
            co_return;
        if (failure) {
            // Not started, or the provider has gone: the status waits for the next one, untold.
            if (!notStarted || (m_started && !dataProvider.expired()))
                notePublicationFailure(*failure);
            // A failed status is not retried by itself: the loop goes round only if another change
            // came meanwhile, and otherwise ends.
            continue;
        }
        if (m_failedPublications > 0)
            logger.logInfo(QStringLiteral("Published the user status again after %1 failed publications")
                               .arg(m_failedPublications));
        m_failedPublications = 0;
        logger.logDebug(QStringLiteral("#### updated user status ") + signalling::displayText(status()));
    }
    isPublishing = false;
}

void UserStatusHandler::notePublicationFailure(const QString& error)
{
    // Every change of the socket's state is published: while it stays away, only the first
    // failure is told.
    if (m_failedPublications++ == 0)
        logger.logError(QStringLiteral("Unable to publish the user status: ") + error);
    else
        logger.logDebug(
            QStringLiteral("Unable to publish the user status (failure %1): %2").arg(m_failedPublications).arg(error));
}

QCoro::Task<> UserStatusHandler::publishStatus()
{
    // The local pointer keeps the provider alive until the send is over.
    auto provider = dataProvider.lock();
    if (!m_started || !provider)
        throw FailureError(Failure::handlerNotStarted);
    auto sending = provider->sendOwnStatus(status());
    co_await std::move(sending);
}

QCoro::Task<> UserStatusHandler::subscribeToFavorites()
{
    auto alive = m_alive.token();
    auto& api = m_api ? *m_api : KalvoAPIClient::shared();
    auto request = api.getFavoriteCompanionAndUserIdentifiers();
    const auto favourites = co_await std::move(request);
    if (alive.expired())
        co_return;
    // Each owner is kept once, in the order listed; favourites without an owner id are passed
    // over.
    QStringList ids;
    for (const auto& favourite : favourites) {
        if (favourite.userId && !favourite.userId->isEmpty() && !ids.contains(*favourite.userId))
            ids << *favourite.userId;
    }
    // People no longer among the favourites are let go; all the others are asked for again,
    // since a new connection follows nobody and the server answers with the present statuses.
    QStringList gone;
    // With a and b followed before and b and c listed now, a is gone, while b and c are both
    // subscribed to below.
    for (const auto& id : std::as_const(m_favoriteUserIds)) {
        if (!ids.contains(id))
            gone << id;
    }
    // Replaced before the waits below, so the new list stays even if the subscription then throws.
    m_favoriteUserIds = ids;
    if (!gone.isEmpty()) {
        auto letting = unsubscribeAttempt(gone, false);
        co_await std::move(letting);
        if (alive.expired())
            co_return;
        auto statuses = m_remoteStatuses();
        for (const auto& id : std::as_const(gone))
            statuses.erase(id);
        m_remoteStatuses = std::move(statuses);
    }
    auto subscribing = subscribe(ids);
    co_await std::move(subscribing);
}

QCoro::Task<> UserStatusHandler::subscribe(QStringList ids)
{
    if (ids.isEmpty()) {
        logger.logDebug(QStringLiteral("attempt to subscribe to empty array of mentor ids"));
        co_return;
    }
    auto provider = dataProvider.lock();
    if (!m_started || !provider)
        throw FailureError(Failure::handlerNotStarted);
    auto subscribing = provider->subscribeToStatuses(ids);
    co_await std::move(subscribing);
}

QCoro::Task<> UserStatusHandler::unsubscribe(MentorInfoList mentors)
{
    auto alive = m_alive.token();
    QStringList ids;
    for (const auto& mentor : mentors) {
        if (mentor && mentor->details.userId)
            ids << *mentor->details.userId;
    }
    auto attempt = unsubscribeAttempt(ids, false);
    co_await std::move(attempt);
    if (alive.expired())
        co_return;
    // Reached even when the provider failed, because unsubscribeAttempt swallows its errors.
    for (const auto& id : ids) {
        auto statuses = m_remoteStatuses();
        statuses.erase(id);
        m_remoteStatuses = std::move(statuses);
    }
}

// Makes at most two sends: the first pass turns an exception into one retry with fallback set, and
// the fallback pass drops any further exception, so the recursion ends there.
QCoro::Task<> UserStatusHandler::unsubscribeAttempt(QStringList ids, bool fallback)
{
    if (ids.isEmpty()) {
        logger.logDebug(QStringLiteral("attempt to unsubscribe with empty array of mentor ids"));
        co_return;
    }
    auto provider = dataProvider.lock();
    if (fallback) {
        if (!provider)
            co_return;
        try {
            auto sending = provider->unsubscribeFromStatuses(ids);
            co_await std::move(sending);
        } catch (...) {
        }
        co_return;
    }
    bool failed = !m_started || !provider;
    if (!failed) {
        try {
            auto sending = provider->unsubscribeFromStatuses(ids);
            co_await std::move(sending);
        } catch (...) {
            failed = true;
        }
    }
    if (failed) {
        auto retry = unsubscribeAttempt(ids, true);
        co_await std::move(retry);
    }
}

void UserStatusHandler::updateRemoteStatuses(const StatusMap& statuses)
{
    // Each entry is its own assignment to the published map: two ids make two assignments.
    for (const auto& [id, status] : statuses) {
        auto current = m_remoteStatuses();
        current[id] = status;
        m_remoteStatuses = std::move(current);
    }
}

} // namespace kalvo
