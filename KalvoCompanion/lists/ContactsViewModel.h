#pragma once

#include "KalvoCompanion/interfaces/ContactsViewActionsDelegate.h"
#include "KalvoCompanion/lists/MentorRowAction.h"
#include "KalvoCompanion/lists/MentorRowModel.h"
#include "KalvoCompanion/lists/MessagesViewModel.h"
#include "platform/core/Async.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kalvo {

class KalvoAPIClient;
class MentorAPIManager;
class MentorDataLoading;
class UserStatusHandler;

// The contacts window's companion lists: favourites page by page, the whole catalogue, searches
// after a pause in typing, favourite toggles and the owners' presence on the rows. Requests
// from before a reset or a newer search never replace newer rows. Main thread only.
class ContactsViewModel : public QObject {
public:
    enum class Tab { messages, favorites, recents, all };
    enum class FavoritesFilter { all, synthetic, twin };
    using Status = signalling::UserStatus;
    using StatusMap = std::map<QString, Status>;

    struct Dependencies {
        // The shared instances when null.
        MentorAPIManager* api = nullptr;
        KalvoAPIClient* apiClient = nullptr;
        UserStatusHandler* userStatusHandler = nullptr;
        // Required by the real model: the featured list and the catalogue.
        MentorDataLoading* dataLoader = nullptr;
        // Opens a page in the default browser; QDesktopServices when empty.
        std::function<void(const QUrl&)> openURL;
    };

    static constexpr int apiPageSize = 10;
    static constexpr int searchPageSize = 18;
    static constexpr std::chrono::milliseconds searchDelay { 300 };

    // An empty model that loads nothing (the window manager's tests build it).
    ContactsViewModel() = default;
    // Starts load() at once.
    explicit ContactsViewModel(Dependencies dependencies);
    ~ContactsViewModel() override { m_lifetime.reset(); }

    // Not owned; the companion window's controller, which outlives the contacts window.
    ContactsViewActionsDelegate* actionDelegate = nullptr;

    // Published state: a subscriber gets the current value, then every real change.
    platform::Published<QString> searchQuery;
    platform::Published<FavoritesFilter> selectedFilter { FavoritesFilter::all };
    platform::Published<Tab> selectedTab { Tab::messages };
    platform::Published<MentorRowList> mentors;
    platform::Published<bool> isLoading { false };
    platform::Published<bool> hasMorePages { true };

    const MentorInfoList& allDownloadedMentors() const { return m_allDownloadedMentors; }
    const QSet<QString>& favoriteMentorIds() const { return m_favoriteMentorIds; }
    int currentPage() const { return m_currentPage; }
    bool isSearchPending() const { return m_debounceTask.isRunning(); }

    // Every assignment, also of the same text, restarts the delayed search.
    void setSearchQuery(const QString& query);
    // Every assignment, also of the same filter, rebuilds or searches again.
    void setSelectedFilter(FavoritesFilter filter);
    // Another tab is stored and reloaded; the selected tab again does nothing.
    void selectTab(Tab tab);

    QCoro::Task<> load();
    QCoro::Task<> reload();
    void resetPaging();
    QCoro::Task<> loadNextPage();
    QCoro::Task<> performSearch(platform::CancelToken token = {});
    void rebuildFavoriteRows();

    QCoro::Task<> handle(MentorRowAction action);
    QCoro::Task<> loadMoreIfNeeded(MentorRowModelRef row);
    bool isLastRow(const MentorRowModel& row) const;
    QCoro::Task<> performCall(QString mentorID, bool callRealUser);
    // The names the contacts view uses.
    QCoro::Task<> handleRowAction(MentorRowAction action) { return handle(std::move(action)); }
    QCoro::Task<> rowDidAppear(MentorRowModelRef row) { return loadMoreIfNeeded(std::move(row)); }
    QCoro::Task<> callCompanion(QString mentorID, bool callRealUser) { return performCall(mentorID, callRealUser); }

    // Favourites and presence.
    QCoro::Task<> toggleFavorite(MentorRowModelRef row);
    QCoro::Task<> addFavorite(MentorInfoRef mentor);
    QCoro::Task<> removeFavorite(MentorInfoRef mentor);
    void bindRemoteStatuses();
    void applyRemoteStatuses(const StatusMap& statuses);

    static bool passes(FavoritesFilter filter, const MentorInfo& mentor);
    static QString toString(FavoritesFilter filter);
    static QString trimmedQuery(const QString& query);
    // The portal page of a companion: the slug as one percent-encoded path segment.
    static QUrl portalPageURL(const QString& slug);

private:
    using Lifetime = platform::LifetimeGuard::Token;

    MentorAPIManager& api() const;
    KalvoAPIClient& apiClient() const;
    UserStatusHandler& statusHandler() const;
    // Follows the presence of the favourites as the server lists them now.
    QCoro::Task<> followFavorites();
    bool isDelegateIdle() const;
    MentorRowModelRef makeRow(const MentorInfoRef& mentor, bool isFavorite) const;
    MentorRowModelRef rowWithId(const QString& mentorId) const;
    void setMentors(MentorRowList rows);
    template <class T> static void assign(platform::Published<T>& field, T value);
    QCoro::Task<> debouncedSearch(platform::CancelToken token);
    QCoro::Task<> applyFilterChange();
    void openURL(const QUrl& url) const;

    Dependencies m_dependencies;
    platform::Logger logger { "ContactsViewModel" };
    MentorInfoList m_allDownloadedMentors;
    QSet<QString> m_favoriteMentorIds;
    int m_currentPage = 0;
    // Bumped by every reset and every search: answers for an older one are dropped.
    quint64 m_generation = 0;
    platform::TaskHandle m_debounceTask;
    platform::Subscription m_statusSubscription;
    platform::LifetimeGuard m_lifetime;
};

} // namespace kalvo
