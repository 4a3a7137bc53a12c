// Favourite toggles and presence of the contacts model.
#include "ContactsViewModel.h"
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"

namespace kalvo {

namespace {

QString describe(const std::exception& error)
{
    // The message bytes are read as UTF-8, so text outside ASCII survives into the log.
    return QString::fromUtf8(error.what());
}

} // namespace

// Asks the server first and adds the id to the local set once the reply is in. A failed request
// throws out of the co_await, so the set stays as it was and toggleFavorite handles the error.
QCoro::Task<> ContactsViewModel::addFavorite(MentorInfoRef mentor)
{
    // Taken before the wait, because the model can be destroyed while the request is out and
    // m_favoriteMentorIds must not be touched then.
    Lifetime alive = m_lifetime.token();
    auto request = apiClient().addFavoriteCompanion(mentor);
    co_await std::move(request);
    if (!alive.expired())
        m_favoriteMentorIds.insert(mentor->details.mentorId);
}

// The counterpart of addFavorite, with the same order: the id leaves the local set after the
// server has accepted the removal, and an error passes to the caller.
QCoro::Task<> ContactsViewModel::removeFavorite(MentorInfoRef mentor)
{
    Lifetime alive = m_lifetime.token();
    auto request = apiClient().removeFavoriteCompanion(mentor);
    co_await std::move(request);
    if (!alive.expired())
        m_favoriteMentorIds.remove(mentor->details.mentorId);
}

// Each step looks the row up by its companion's id again: the list may have been rebuilt or
// reordered while a request was out, and a position would then name another companion.
QCoro::Task<> ContactsViewModel::toggleFavorite(MentorRowModelRef tapped)
{
    // Read once, before the first wait, so the whole toggle follows the tab the tap was made on
    // even if the user switches tabs meanwhile.
    const Tab tab = selectedTab.value();
    if (tab == Tab::messages || !tapped)
        co_return;
    const QString mentorId = tapped->id();
    const auto row = rowWithId(mentorId);
    // A row already marked as loading has a toggle under way, so a second tap on it is dropped.
    if (!row || row->isFavoriteLoading())
        co_return;
    row->setIsFavoriteLoading(true);
    // Kept for the later steps, since the row itself may no longer be in the list after a wait.
    const MentorInfoRef mentor = row->mentor();
    Lifetime alive = m_lifetime.token();
    // Captures this and a reference to the local mentorId, so it may be called only inside this
    // coroutine and after the lifetime token has been checked.
    auto clearLoading = [this, &mentorId] {
        if (auto current = rowWithId(mentorId))
            current->setIsFavoriteLoading(false);
    };

    // On this tab a tap can only mean removal, so the row's own favourite flag is not consulted.
    if (tab == Tab::favorites) {
        try {
            auto removing = removeFavorite(mentor);
            co_await std::move(removing);
        } catch (const std::exception& error) {
            if (alive.expired())
                co_return;
            clearLoading();
            logger.logDebug(QStringLiteral("Remove from favorites failed: ") + describe(error));
            co_return;
        }
        if (alive.expired())
            co_return;
        clearLoading();
        // Works on a copy of the list and publishes it through setMentors, which is what makes the
        // view drop the row.
        MentorRowList rows = mentors.value();
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r->id() == mentorId; });
        if (it != rows.end()) {
            rows.erase(it);
            setMentors(std::move(rows));
        }
        // rebuildFavoriteRows builds its rows from this list. If the companion stayed here, the
        // next filter change or page would bring the removed row back.
        auto downloaded = std::find_if(m_allDownloadedMentors.begin(), m_allDownloadedMentors.end(),
            [&](const auto& m) { return m && m->details.mentorId == mentorId; });
        if (downloaded != m_allDownloadedMentors.end())
            m_allDownloadedMentors.erase(downloaded);
        // Presence exists only for companions with a user id. The row is gone by now, so a failure
        // here is logged and the removal stands.
        if (mentor->details.userId) {
            try {
                auto unsubscribing = statusHandler().unsubscribe({ mentor });
                co_await std::move(unsubscribing);
            } catch (const std::exception& error) {
                if (!alive.expired())
                    logger.logDebug(QStringLiteral("Remove from favorites failed: ") + describe(error));
            }
        }
        co_return;
    }

    if (tab == Tab::all) {
        // Read before the requests, because it decides both the direction of the toggle and which
        // presence call follows.
        const bool wasFavorite = row->isFavorite();
        try {
            if (wasFavorite) {
                auto removing = removeFavorite(mentor);
                co_await std::move(removing);
                if (alive.expired())
                    co_return;
                // The star changes after the server's answer, not on the tap, so a refused request
                // leaves it as it was.
                if (auto current = rowWithId(mentorId))
                    current->setIsFavorite(false);
                if (mentor->details.userId) {
                    auto unsubscribing = statusHandler().unsubscribe({ mentor });
                    co_await std::move(unsubscribing);
                }
            } else {
                auto adding = addFavorite(mentor);
                co_await std::move(adding);
                if (alive.expired())
                    co_return;
                if (auto current = rowWithId(mentorId))
                    current->setIsFavorite(true);
                if (mentor->details.userId) {
                    auto subscribing = statusHandler().subscribe({ *mentor->details.userId });
                    co_await std::move(subscribing);
                }
            }
        } catch (const std::exception& error) {
            // An error from the favourite request leaves the flag unchanged. One from the presence
            // call comes after the flag was set, and the new flag is kept.
            if (!alive.expired())
                logger.logDebug(QStringLiteral("Favorite toggle failed: ") + describe(error));
        }
        if (alive.expired())
            co_return;
        // Reached after success and failure alike, so the row can be tapped again once the
        // presence call has ended too.
        clearLoading();
    }
    // recents: its own list is empty; a row left from another tab stays marked until the reload.
}

// Runs detached from loadNextPage, so the error is caught here; the list remains usable without
// live presence.
QCoro::Task<> ContactsViewModel::followFavorites()
{
    Lifetime alive = m_lifetime.token();
    try {
        auto following = statusHandler().subscribeToFavorites();
        co_await std::move(following);
    } catch (const std::exception& error) {
        if (!alive.expired())
            logger.logDebug(QStringLiteral("The favourites' presence is not followed: ") + describe(error));
    }
}

void ContactsViewModel::bindRemoteStatuses()
{
    // The callback carries its own token, so a status published after the model is gone does not
    // reach applyRemoteStatuses.
    Lifetime alive = m_lifetime.token();
    m_statusSubscription = statusHandler().remoteStatuses().subscribe([this, alive](const StatusMap& statuses) {
        if (!alive.expired())
            applyRemoteStatuses(statuses);
    });
}

// Updates existing row objects in place and publishes no new list. A row whose user is missing
// from the map keeps its last status, and a user without a row is skipped.
void ContactsViewModel::applyRemoteStatuses(const StatusMap& statuses)
{
    const auto rows = mentors.value();
    for (const auto& [userId, status] : statuses) {
        for (const auto& row : rows) {
            const auto mentor = row->mentor();
            // A companion without a user id compares unequal to each key, so it gets no status
            // from here.
            if (mentor && mentor->details.userId == userId) {
                row->setStatus(status);
                break;
            }
        }
    }
}

} // namespace kalvo
