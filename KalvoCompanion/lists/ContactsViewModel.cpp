/*
 * Loads, searches and filters the companion rows of the contacts window and carries out the
 * actions taken on them. Construction and tab changes go through reload, which resets the paging
 * and then either searches or fetches a page, while typed text reaches performSearch after a
 * pause. Results become row models and are published through setMentors. The requests share
 * m_generation: starting a new list raises it, and a reply whose own copy no longer matches is
 * dropped. A lifetime token covers the model's destruction and has to be checked after a wait
 * before members are used.
 */
#include "ContactsViewModel.h"

#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/catalog/MentorDataLoader.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "WebPages.h"
#include "platform/core/Async.h"

#include <QDesktopServices>

#include <algorithm>
#include <random>

namespace kalvo {

namespace {

// The unnamed namespace keeps this apart from the helper of the same name in
// ContactsFavorites.cpp.
QString describe(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

ContactsViewModel::ContactsViewModel(Dependencies dependencies)
    : m_dependencies(std::move(dependencies))
{
    // Loading begins with construction and is not awaited; load catches a failed favourites
    // request itself and goes on.
    platform::detach(load());
}

// An injected object wins and the shared one is the fallback; the two accessors below follow the
// same rule.
MentorAPIManager& ContactsViewModel::api() const
{
    return m_dependencies.api ? *m_dependencies.api : MentorAPIManager::shared();
}

KalvoAPIClient& ContactsViewModel::apiClient() const
{
    return m_dependencies.apiClient ? *m_dependencies.apiClient : KalvoAPIClient::shared();
}

UserStatusHandler& ContactsViewModel::statusHandler() const
{
    return m_dependencies.userStatusHandler ? *m_dependencies.userStatusHandler : UserStatusHandler::shared();
}

// Sets the field only when the value differs, so subscribers are not woken for nothing. Resetting
// an idle model, for example, does not publish isLoading again.
template <class T> void ContactsViewModel::assign(platform::Published<T>& field, T value)
{
    if (!(field.value() == value))
        field.set(std::move(value));
}

void ContactsViewModel::setMentors(MentorRowList rows)
{
    // An equal list is not published, which spares the view a full rebuild. The old row objects
    // then stay in place.
    if (rowListsEqual(mentors.value(), rows))
        return;
    mentors.set(std::move(rows));
}

// Gives a new row the presence known at this moment, since applyRemoteStatuses reaches it only at
// the next status update.
MentorRowModelRef ContactsViewModel::makeRow(const MentorInfoRef& mentor, bool isFavorite) const
{
    std::optional<Status> status;
    const auto statuses = statusHandler().remoteStatuses().value();
    // A companion without a user id is looked up under a placeholder key; if the map has no such
    // entry, the status stays unset.
    const QString key = mentor->details.userId.value_or(QStringLiteral("Unknown"));
    if (auto it = statuses.find(key); it != statuses.end())
        status = it->second;
    return std::make_shared<MentorRowModel>(mentor, status, isFavorite);
}

// Returns null when the companion is not in the current list, which is normal after a reload, so
// callers must check.
MentorRowModelRef ContactsViewModel::rowWithId(const QString& mentorId) const
{
    for (const auto& row : mentors.value()) {
        if (row->id() == mentorId)
            return row;
    }
    return nullptr;
}

// The presence of a user id is what separates the two kinds: with one a companion counts as twin,
// without one as synthetic.
bool ContactsViewModel::passes(FavoritesFilter filter, const MentorInfo& mentor)
{
    switch (filter) {
    case FavoritesFilter::all:
        return true;
    case FavoritesFilter::synthetic:
        return !mentor.details.userId.has_value();
    case FavoritesFilter::twin:
        return mentor.details.userId.has_value();
    }
    return true;
}

QString ContactsViewModel::toString(FavoritesFilter filter)
{
    switch (filter) {
    case FavoritesFilter::all:
        return QStringLiteral("All");
    case FavoritesFilter::synthetic:
        return QStringLiteral("Synthetic Companion");
    case FavoritesFilter::twin:
        return QStringLiteral("Twin Companion");
    }
    return QString();
}

QString ContactsViewModel::trimmedQuery(const QString& query)
{
    return query.trimmed();
}

QUrl ContactsViewModel::portalPageURL(const QString& slug)
{
    // The slug is one path segment: a "/" or "?" in it must not change the address's shape.
    const QString base = webPageURL(QStringLiteral("portal")).toString(QUrl::FullyEncoded);
    // Adds the slash only if the base lacks it, so the address never gets a double one here.
    const QString separator = base.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    // Percent encoding turns the slug "a/b?c" into "a%2Fb%3Fc", still one segment. The result is
    // plain ASCII, so fromLatin1 loses nothing, and StrictMode takes the encoded text without
    // trying to repair it.
    return QUrl(base + separator + QString::fromLatin1(QUrl::toPercentEncoding(slug)), QUrl::StrictMode);
}

void ContactsViewModel::openURL(const QUrl& url) const
{
    if (m_dependencies.openURL)
        m_dependencies.openURL(url);
    else
        QDesktopServices::openUrl(url);
}

void ContactsViewModel::setSearchQuery(const QString& query)
{
    // Published at once so the field and its clear button follow the typing; the search itself
    // reads this value after the delay.
    assign(searchQuery, query);
    m_debounceTask.start([this](platform::CancelToken token) { return debouncedSearch(std::move(token)); });
}

void ContactsViewModel::setSelectedFilter(FavoritesFilter filter)
{
    // Has to come before applyFilterChange, which reads the stored filter.
    assign(selectedFilter, filter);
    platform::detach(applyFilterChange());
}

void ContactsViewModel::selectTab(Tab tab)
{
    // A click on the current tab must not throw away the rows and pages already loaded.
    if (selectedTab.value() == tab)
        return;
    // Set before reload, because loading and searching both read the tab from here.
    selectedTab.set(tab);
    platform::detach(reload());
}

// The favourite ids come first, since rows on the All tab take their star from them. If that
// request fails, the list still loads, with the id set left as it was.
QCoro::Task<> ContactsViewModel::load()
{
    Lifetime alive = m_lifetime.token();
    try {
        auto request = apiClient().getFavoriteCompanionIdentifiers();
        const QStringList ids = co_await std::move(request);
        if (alive.expired())
            co_return;
        m_favoriteMentorIds = QSet<QString>(ids.begin(), ids.end());
    } catch (const std::exception& error) {
        if (alive.expired())
            co_return;
        logger.logDebug(QStringLiteral("Failed to load favorite IDs: ") + describe(error));
    }
    auto reloading = reload();
    co_await std::move(reloading);
    if (alive.expired())
        co_return;
    // Bound after the first list is in place; rows built before that already took their status in
    // makeRow.
    bindRemoteStatuses();
}

// Starts the current tab's list over, keeping a search in force: text left in the field is
// searched on the new tab too.
QCoro::Task<> ContactsViewModel::reload()
{
    resetPaging();
    if (!trimmedQuery(searchQuery.value()).isEmpty()) {
        auto searching = performSearch();
        co_await std::move(searching);
    } else {
        auto loading = loadNextPage();
        co_await std::move(loading);
    }
}

void ContactsViewModel::resetPaging()
{
    // Whatever is still in flight belongs to the old list now.
    ++m_generation;
    // loadNextPage returns at once while this is true, so a request still out for the old list
    // would otherwise block the new one.
    assign(isLoading, false);
    m_currentPage = 0;
    assign(hasMorePages, true);
    setMentors({});
    m_allDownloadedMentors.clear();
}

// Fetches one page for the current tab. It does nothing while a load is running, after the last
// page or on the messages tab, so callers may call it freely.
QCoro::Task<> ContactsViewModel::loadNextPage()
{
    if (isLoading.value() || !hasMorePages.value() || selectedTab.value() == Tab::messages)
        co_return;
    Lifetime alive = m_lifetime.token();
    // If this load starts at generation 4 and a tab change raises it to 5, the reply sees 4
    // against 5 and leaves without touching isLoading, which by then belongs to the newer load.
    const quint64 generation = m_generation;
    assign(isLoading, true);

    switch (selectedTab.value()) {
    case Tab::favorites: {
        MentorInfoList page;
        try {
            auto request = apiClient().getFavoriteCompanions(m_currentPage, apiPageSize);
            page = co_await std::move(request);
        } catch (const std::exception& error) {
            if (alive.expired() || generation != m_generation)
                co_return;
            logger.logDebug(QStringLiteral("Failed to load mentors: ") + describe(error));
            assign(isLoading, false);
            co_return;
        }
        if (alive.expired() || generation != m_generation)
            co_return;
        // A full page suggests there is more and a shorter one is the last. With a total that is
        // an exact multiple of the page size, one further, empty page is fetched.
        assign(hasMorePages, int(page.size()) == apiPageSize);
        // Read before the counter moves on, so that presence is followed once per list and not
        // again for later pages.
        const bool firstPage = m_currentPage == 0;
        ++m_currentPage;
        // Kept unfiltered, so changing the filter can bring back hidden companions without a new
        // request.
        m_allDownloadedMentors.insert(m_allDownloadedMentors.end(), page.begin(), page.end());
        rebuildFavoriteRows();
        // The favourites change on the server too (people added since the last connection):
        // their presence is followed as the list now stands.
        if (firstPage)
            platform::detach(followFavorites());
        break;
    }
    case Tab::recents:
        setMentors({});
        m_allDownloadedMentors.clear();
        assign(hasMorePages, false);
        break;
    case Tab::all: {
        // The catalogue arrives whole, so there is no second page to ask for.
        if (m_currentPage != 0)
            break;
        MentorInfoList featured;
        MentorInfoList catalogue;
        try {
            // Thrown so that a missing loader ends in the same handler as a failed request: it is
            // logged and isLoading is cleared.
            if (!m_dependencies.dataLoader)
                throw std::runtime_error("no catalogue loader");
            auto loadingFeatured = m_dependencies.dataLoader->loadFeaturedMentors();
            featured = co_await std::move(loadingFeatured);
            // Checked between the two requests as well, so an outdated load does not start the
            // second one.
            if (alive.expired() || generation != m_generation)
                co_return;
            auto loadingAll = m_dependencies.dataLoader->loadMentors();
            catalogue = co_await std::move(loadingAll);
        } catch (const std::exception& error) {
            if (alive.expired() || generation != m_generation)
                co_return;
            logger.logDebug(QStringLiteral("Failed to load mentors: ") + describe(error));
            assign(isLoading, false);
            co_return;
        }
        if (alive.expired() || generation != m_generation)
            co_return;
        // Only the catalogue is shuffled; the featured companions keep their order and stay on
        // top.
        std::shuffle(catalogue.begin(), catalogue.end(), std::mt19937(std::random_device {}()));
        MentorRowList rows;
        QSet<QString> seen;
        // Featured goes first and the first occurrence wins. Featured A, B with catalogue C, B, A
        // gives the rows A, B, C.
        for (const auto* list : { &featured, &catalogue }) {
            for (const auto& mentor : *list) {
                if (!mentor || seen.contains(mentor->details.mentorId))
                    continue;
                seen.insert(mentor->details.mentorId);
                rows.push_back(makeRow(mentor, m_favoriteMentorIds.contains(mentor->details.mentorId)));
            }
        }
        setMentors(std::move(rows));
        assign(hasMorePages, false);
        break;
    }
    case Tab::messages:
        break;
    }
    assign(isLoading, false);
}

// Rebuilds all rows from the downloaded pages. They are made as favourites without consulting the
// id set, because the server listed them as such.
void ContactsViewModel::rebuildFavoriteRows()
{
    MentorRowList rows;
    const auto filter = selectedFilter.value();
    for (const auto& mentor : m_allDownloadedMentors) {
        if (mentor && passes(filter, *mentor))
            rows.push_back(makeRow(mentor, true));
    }
    setMentors(std::move(rows));
}

QCoro::Task<> ContactsViewModel::debouncedSearch(platform::CancelToken token)
{
    Lifetime alive = m_lifetime.token();
    try {
        // The pause ends with an exception when the token is cancelled, and the search is then
        // quietly given up.
        auto pause = platform::sleepFor(searchDelay, token);
        co_await std::move(pause);
    } catch (const platform::CancellationError&) {
        co_return;
    }
    // A cancellation can also come after the pause has finished but before this point, so the
    // token is asked again.
    if (alive.expired() || token.isCancelled())
        co_return;
    auto searching = performSearch(token);
    co_await std::move(searching);
}

// Replaces the list with the server's matches for the trimmed query. The recents tab is just
// emptied, and an empty query leads back to normal paging.
QCoro::Task<> ContactsViewModel::performSearch(platform::CancelToken token)
{
    const Tab tab = selectedTab.value();
    if (tab == Tab::recents) {
        setMentors({});
        co_return;
    }
    const QString query = trimmedQuery(searchQuery.value());
    if (query.isEmpty()) {
        resetPaging();
        auto loading = loadNextPage();
        co_await std::move(loading);
        co_return;
    }

    Lifetime alive = m_lifetime.token();
    // Raising the counter makes earlier searches and page loads outdated, so a slow answer to "an"
    // cannot overwrite the rows for "anna".
    const quint64 generation = ++m_generation;
    assign(isLoading, true);
    // Left unset outside the favourites tab, so the search is then not narrowed to favourites.
    std::optional<MentorAPIManager::MentorSearchFilter> type;
    if (tab == Tab::favorites)
        type = MentorAPIManager::MentorSearchFilter::favourite;
    MentorInfoList found;
    try {
        auto request = api().searchMentors(query, searchPageSize, type, token);
        found = co_await std::move(request);
    } catch (const std::exception& error) {
        if (alive.expired() || generation != m_generation)
            co_return;
        logger.logDebug(QStringLiteral("Search failed: ") + describe(error));
        assign(isLoading, false);
        co_return;
    }
    if (alive.expired() || generation != m_generation)
        co_return;

    MentorRowList rows;
    const bool favoritesTab = selectedTab.value() == Tab::favorites;
    const auto filter = selectedFilter.value();
    for (const auto& mentor : found) {
        if (!mentor)
            continue;
        if (favoritesTab) {
            // The request narrows to favourites but carries no synthetic or twin choice, so that
            // filter is applied to the reply here.
            if (passes(filter, *mentor))
                rows.push_back(makeRow(mentor, true));
        } else {
            rows.push_back(makeRow(mentor, m_favoriteMentorIds.contains(mentor->details.mentorId)));
        }
    }
    setMentors(std::move(rows));
    // A search is a single request. Without this, reaching the last row would append ordinary
    // favourites pages to the matches.
    assign(hasMorePages, false);
    assign(isLoading, false);
}

// With a query the search is run again, as its matches are not kept unfiltered; otherwise the
// downloaded favourites are filtered again without a request.
QCoro::Task<> ContactsViewModel::applyFilterChange()
{
    if (!trimmedQuery(searchQuery.value()).isEmpty()) {
        auto searching = performSearch();
        co_await std::move(searching);
    } else {
        rebuildFavoriteRows();
    }
}

// No delegate counts as not idle, so no call is started. A MentorViewController is judged by its
// activity, and other delegates answer for themselves.
bool ContactsViewModel::isDelegateIdle() const
{
    if (!actionDelegate)
        return false;
    if (auto* controller = dynamic_cast<MentorViewController*>(actionDelegate))
        return controller->activity() == MentorViewController::Activity::idle;
    return actionDelegate->isIdleForContacts();
}

QCoro::Task<> ContactsViewModel::handle(MentorRowAction action)
{
    // An action for a companion no longer in the list is ignored, for example a click that arrives
    // after a reload.
    const auto row = rowWithId(action.mentorId());
    if (!row)
        co_return;
    switch (action.kind) {
    case MentorRowAction::Kind::callMentor:
    case MentorRowAction::Kind::callRealUser:
        // Calls are passed on from the favourites tab only, the one where the list shows call
        // buttons.
        if (selectedTab.value() == Tab::favorites && actionDelegate)
            actionDelegate->performMentorAction(action);
        break;
    case MentorRowAction::Kind::link: {
        const auto& details = action.mentor->details;
        if (details.slug && !details.slug->isEmpty()) {
            openURL(portalPageURL(*details.slug));
        } else {
            logger.logFault(QStringLiteral("Mentor has empty or absent slug:\nName: ") + details.firstName
                + QLatin1Char(' ') + details.lastName + QStringLiteral(" id: ") + details.mentorId);
        }
        break;
    }
    case MentorRowAction::Kind::favorite: {
        auto toggling = toggleFavorite(row);
        // Uses the row found in the current list, so the loading mark appears on the one being
        // shown.
        co_await std::move(toggling);
        break;
    }
    }
}

QCoro::Task<> ContactsViewModel::loadMoreIfNeeded(MentorRowModelRef row)
{
    // Only the last row of the current list leads to a new page; a report from a row of an older
    // list usually fails this comparison.
    const auto rows = mentors.value();
    if (!row || rows.empty() || !(*rows.back() == *row))
        co_return;
    auto loading = loadNextPage();
    co_await std::move(loading);
}

// Compares ids, not objects, so it also holds for a row model that was built anew for the same
// companion.
bool ContactsViewModel::isLastRow(const MentorRowModel& row) const
{
    const auto rows = mentors.value();
    return !rows.empty() && rows.back()->id() == row.id();
}

QCoro::Task<> ContactsViewModel::performCall(QString mentorID, bool callRealUser)
{
    // A call is dropped, not queued, when the delegate is missing or busy.
    if (!actionDelegate || !isDelegateIdle())
        co_return;
    // A cached companion lets the delegate act at once with the full details.
    for (const auto& mentor : api().cachedMentors.value()) {
        if (mentor && mentor->details.mentorId == mentorID) {
            actionDelegate->performMentorAction(
                callRealUser ? MentorRowAction::callRealUser(mentor) : MentorRowAction::callMentor(mentor));
            co_return;
        }
    }
    // Not in the cache: the delegate gets only the id and does the rest in its own task, which is
    // not awaited here.
    platform::detach(actionDelegate->performCallAction(mentorID, callRealUser));
}

} // namespace kalvo
