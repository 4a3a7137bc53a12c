/*
 * Runs the contacts model against a test HTTP peer and checks both the rows it shows and the
 * requests it makes. makeModel() builds the model, waits for its first load and resets the peer,
 * so a test starts with no recorded requests; the tests script their own answers with respond()
 * after that. Delayed answers hold a request open while the test switches tab, types or taps
 * again. Much of the model's work arrives through the event loop, so results are awaited with
 * waitUntil() or a task is run to its end with runTask().
 */
#include "KalvoCompanion/lists/ContactsViewModel.h"
#include "ListsPeerFixture.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace kalvo::lists_test {
namespace {

using Tab = ContactsViewModel::Tab;
using Filter = ContactsViewModel::FavoritesFilter;
using Status = MentorRowModel::Status;

// Keeps the list's order, so comparing the result also checks the order of the rows; tests of
// shuffled rows sort it or compare just a part.
QStringList ids(const MentorRowList& rows)
{
    QStringList result;
    for (const auto& row : rows)
        result << row->id();
    return result;
}

// Keeps two records because a call can leave the model by two routes: as a row action when the
// companion is known, or as a bare id when it is not. `idle` is the answer the model gets when it
// asks whether a call may start.
struct RecordingDelegate : ContactsViewActionsDelegate {
    bool idle = true;
    std::vector<MentorRowAction> actions;
    std::vector<std::pair<QString, bool>> callActions;
    void performMentorAction(const MentorRowAction& action) override { actions.push_back(action); }
    QCoro::Task<> performCallAction(QString mentorID, bool callRealUser) override
    {
        // The co_return below makes this a coroutine, as the Task result requires; it records the
        // call and finishes without waiting for anything.
        callActions.emplace_back(mentorID, callRealUser);
        co_return;
    }
    bool isIdleForContacts() const override { return idle; }
};

class ContactsViewModelTest : public ListsPeerTest {
protected:
    std::unique_ptr<ContactsViewModel> makeModel()
    {
        ContactsViewModel::Dependencies dependencies;
        dependencies.api = manager.get();
        dependencies.apiClient = client.get();
        dependencies.userStatusHandler = statusHandler.get();
        dependencies.dataLoader = &catalogue;
        // Collects the URLs for the tests to inspect, so nothing is opened on the desktop.
        dependencies.openURL = [this](const QUrl& url) { opened << url; };
        auto model = std::make_unique<ContactsViewModel>(std::move(dependencies));
        // The favourite ids are the sign that the first load has come through. This is an EXPECT
        // because a fatal check needs a function returning void.
        EXPECT_TRUE(waitUntil([&] { return !model->favoriteMentorIds().isEmpty(); }));
        // The presence binding follows the first reload at once; its first delivery is queued.
        QCoreApplication::processEvents();
        resetPeer();
        return model;
    }
    void selectAndWait(ContactsViewModel& model, Tab tab)
    {
        model.selectTab(tab);
        // A tab that loads says so at once; the rows' deliveries are queued.
        QCoreApplication::processEvents();
        EXPECT_TRUE(waitUntil([&] { return !model.isLoading.value(); }));
    }
    // Searches the current rows on each call, since a reload may replace them. The result is null
    // when the id is not listed, and the tests mostly dereference it directly.
    MentorRowModelRef row(ContactsViewModel& model, const QString& id)
    {
        for (const auto& candidate : model.mentors.value()) {
            if (candidate->id() == id)
                return candidate;
        }
        return nullptr;
    }

    MemoryCatalogue catalogue;
    QList<QUrl> opened;
};

TEST_F(ContactsViewModelTest, FavouritesPageByPageWithTheRealQueryKeys)
{
    auto model = makeModel();
    // The pages alone, not the favourites' ids that loading them also asks for.
    const auto pagesAsked = [&] {
        std::vector<json> pages;
        // The lookup also returns requests to longer paths, such as the one ending in "/ids", so
        // the path is compared exactly here.
        for (const auto& request : requestsTo(requests(), "GET", "/v2/favourites/mentors"))
            if (request["path"] == "/v2/favourites/mentors")
                pages.push_back(request);
        return pages;
    };
    // Each answer serves one request, in this order: a full page of 10, then a short one of 3.
    // With a page size of 10 the first means there may be more and the second ends the list at 13
    // rows.
    respond("GET", "/v2/favourites/mentors", { { "body", favouritePage(0, 10) }, { "times", 1 } });
    respond("GET", "/v2/favourites/mentors", { { "body", favouritePage(10, 3) }, { "times", 1 } });

    selectAndWait(*model, Tab::favorites);
    ASSERT_EQ(model->mentors.value().size(), 10u);
    EXPECT_TRUE(model->hasMorePages.value()) << "a full page promises another";
    // currentPage() counts the pages loaded, while page_index starts at 0: it is 1 after index 0
    // and 2 after index 1.
    EXPECT_EQ(model->currentPage(), 1);
    EXPECT_TRUE(model->mentors.value().front()->isFavorite());

    // The fourth of ten rows comes into view; the task is run to its end, so a request it made
    // would be counted by the next line.
    runTask(model->rowDidAppear(model->mentors.value()[3]));
    EXPECT_EQ(pagesAsked().size(), 1u) << "only the last row pages";
    runTask(model->rowDidAppear(model->mentors.value().back()));
    EXPECT_EQ(model->mentors.value().size(), 13u);
    EXPECT_FALSE(model->hasMorePages.value());
    EXPECT_EQ(model->currentPage(), 2);

    const auto pages = pagesAsked();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["query"], json::parse(R"([["page_index","0"],["page_size","10"]])"));
    EXPECT_EQ(pages[1]["query"], json::parse(R"([["page_index","1"],["page_size","10"]])"));
    EXPECT_EQ(header(pages[1], "Authorization"), "Bearer access-token-1");

    // Filters narrow what was downloaded, without a request while the query is blank.
    const size_t asked = requests().size();
    // The 13 rows split into 6 and 7, so the three filters give three different counts and waiting
    // for a count shows which filter took effect.
    model->setSelectedFilter(Filter::twin);
    EXPECT_TRUE(waitUntil([&] { return model->mentors.value().size() == 6u; }));
    model->setSelectedFilter(Filter::synthetic);
    EXPECT_TRUE(waitUntil([&] { return model->mentors.value().size() == 7u; }));
    model->setSelectedFilter(Filter::all);
    EXPECT_TRUE(waitUntil([&] { return model->mentors.value().size() == 13u; }));
    EXPECT_EQ(requests().size(), asked);
}

TEST_F(ContactsViewModelTest, TypingWithinTheDelayMakesOneSearch)
{
    auto model = makeModel();
    selectAndWait(*model, Tab::favorites);
    resetPeer();

    model->setSearchQuery("ab");
    // A turn of the loop, well within the delay, before the next keystroke.
    QCoreApplication::processEvents();
    model->setSearchQuery("abc");
    EXPECT_TRUE(waitUntil([&] { return !requestsTo(requests(), "GET", "/v2/mentors").empty(); }));
    // The search has ended: none other comes without another keystroke.
    EXPECT_TRUE(waitUntil([&] { return !model->isSearchPending(); }));
    const auto searches = requestsTo(requests(), "GET", "/v2/mentors");
    ASSERT_EQ(searches.size(), 1u);
    // The selected tab decides the type sent with the search: it is "favourite" because the
    // Favorites tab is open.
    EXPECT_EQ(searches[0]["query"], json::parse(R"([["search","abc"],["size","18"],["type","favourite"]])"));
    EXPECT_EQ(header(searches[0], "Authorization"), "Bearer access-token-1");
    EXPECT_TRUE(waitUntil([&] { return !model->isLoading.value(); }));
    EXPECT_EQ(ids(model->mentors.value()), QStringList({ "mentor-1", "mentor-2" }));
    EXPECT_TRUE(model->mentors.value().front()->isFavorite()) << "favourites-tab results are favourites";
    EXPECT_FALSE(model->hasMorePages.value());

    // Blank after trimming: the first page again, no search.
    resetPeer();
    // Three spaces trim to nothing, so this counts as clearing the query.
    model->setSearchQuery("   ");
    EXPECT_TRUE(waitUntil([&] { return !requestsTo(requests(), "GET", "/v2/favourites/mentors").empty(); }));
    EXPECT_TRUE(requestsTo(requests(), "GET", "/v2/mentors").empty());

    // Recents never searches.
    selectAndWait(*model, Tab::recents);
    resetPeer();
    model->setSearchQuery("x");
    // Waits until the typing delay is over; checked earlier, the empty request list would prove
    // nothing.
    EXPECT_TRUE(waitUntil([&] { return !model->isSearchPending(); }));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(model->mentors.value().empty());
}

TEST_F(ContactsViewModelTest, NewerQueryCancelsTheSearchInFlight)
{
    auto model = makeModel();
    Answers answers;
    // Serves one request, so the search for "ab" takes the slow answer and the one for "abc" gets
    // the peer's usual rows.
    respond("GET", "/v2/mentors",
        { { "delay_ms", 4000 }, { "body", json::array({ companionJson("stale") }) }, { "times", 1 } });
    model->setSearchQuery("ab");
    // The request must be out before the next keystroke; otherwise the delay would merge the two
    // and there would be no search to cancel.
    EXPECT_TRUE(waitUntil([&] { return !requestsTo(requests(), "GET", "/v2/mentors").empty(); }));
    model->setSearchQuery("abc");

    QElapsedTimer timer;
    timer.start();
    // The limit of 3 seconds is below the 4 seconds of the stale answer, so the new rows can
    // arrive in time only if the model does not wait for the old search.
    EXPECT_TRUE(waitUntil(
        [&] {
            return ids(model->mentors.value()) == QStringList({ "mentor-1", "mentor-2" });
        },
        std::chrono::seconds(3)));
    EXPECT_LT(timer.elapsed(), 3000) << "the newer search did not wait for the old one";
    EXPECT_TRUE(waitUntil([&] { return !model->isSearchPending() && !model->isLoading.value(); }));
    // The older search has ended too (given up or answered late).
    EXPECT_TRUE(waitUntil([&] { return answers.count("/v2/mentors") == 2; }));
    // Checked again once both searches have ended, when a late "stale" row would have had its
    // chance to appear.
    EXPECT_EQ(ids(model->mentors.value()), QStringList({ "mentor-1", "mentor-2" }));
}

TEST_F(ContactsViewModelTest, LateAnswersNeverReplaceNewerRows)
{
    catalogue.all = { companion("c1"), companion("c2") };
    auto model = makeModel();
    Answers answers;

    // A favourites page still out when the user moves to All Companions.
    respond("GET", "/v2/favourites/mentors", { { "delay_ms", 700 }, { "body", favouritePage(0, 3) }, { "times", 1 } });
    // Selects without waiting: the tab has to be left while its page is still on the way.
    model->selectTab(Tab::favorites);
    EXPECT_TRUE(waitUntil([&] { return !requestsTo(requests(), "GET", "/v2/favourites/mentors").empty(); }));
    selectAndWait(*model, Tab::all);
    EXPECT_EQ(model->mentors.value().size(), 2u);
    // The late page must have been answered before the rows are checked, or the checks would pass
    // simply because it had not come yet.
    ASSERT_TRUE(waitUntil([&] { return answers.count("/v2/favourites/mentors") == 1; })) << "the late page";
    QStringList listed = ids(model->mentors.value());
    // The catalogue's rows come shuffled, so they are sorted before comparing.
    listed.sort();
    EXPECT_EQ(listed, QStringList({ "c1", "c2" }));
    // The late page is dropped altogether: it does not enter the downloaded favourites behind the
    // filters either.
    EXPECT_TRUE(model->allDownloadedMentors().empty());
    EXPECT_FALSE(model->isLoading.value());

    // A search still out when a tab change searches again: only the newer answer counts.
    resetPeer();
    respond("GET", "/v2/mentors",
        { { "delay_ms", 900 }, { "body", json::array({ companionJson("stale") }) }, { "times", 1 } });
    model->setSearchQuery("zz");
    EXPECT_TRUE(waitUntil([&] { return !requestsTo(requests(), "GET", "/v2/mentors").empty(); }));
    // The query "zz" is still set, so changing tab searches again. That second request gets the
    // usual answer while the first is held for 900 ms.
    selectAndWait(*model, Tab::favorites);
    EXPECT_TRUE(waitUntil([&] { return model->mentors.value().size() == 2u; }));
    // Two answers are the new search's and the delayed one's; after both, the rows must still be
    // the newer ones.
    ASSERT_TRUE(waitUntil([&] { return answers.count("/v2/mentors") == 2; })) << "the late search";
    EXPECT_EQ(ids(model->mentors.value()), QStringList({ "mentor-1", "mentor-2" }));
    EXPECT_FALSE(model->isLoading.value());
}

TEST_F(ContactsViewModelTest, FavouriteTogglesInTheAllTab)
{
    startPresence();
    // One row has an owner, one has none, and "mentor-1" is among the favourite ids the model
    // loaded at the start.
    catalogue.all = { companion("twin", QString("owner-1")), companion("synthetic"), companion("mentor-1") };
    auto model = makeModel();
    selectAndWait(*model, Tab::all);
    EXPECT_TRUE(row(*model, "mentor-1")->isFavorite()) << "marked from the favourite ids";
    EXPECT_FALSE(row(*model, "twin")->isFavorite());

    respond("PUT", "/v2/favourites/mentors/twin", { { "delay_ms", 300 }, { "body", { { "success", true } } } });
    // Started with detach() so that both taps fall within the 300 ms of the first request. Running
    // the first to its end would turn the second into a removal.
    detach(model->handle(MentorRowAction::favorite(companion("twin"))));
    detach(model->handle(MentorRowAction::favorite(companion("twin"))));
    EXPECT_TRUE(row(*model, "twin")->isFavoriteLoading());
    EXPECT_TRUE(waitUntil([&] { return !row(*model, "twin")->isFavoriteLoading(); }));
    EXPECT_EQ(requestsTo(requests(), "PUT", "/v2/favourites/mentors/").size(), 1u) << "two taps, one request";
    EXPECT_TRUE(row(*model, "twin")->isFavorite());
    EXPECT_TRUE(model->favoriteMentorIds().contains("twin"));
    EXPECT_EQ(presence->subscribed, QStringList({ "owner-1" }));

    runTask(model->handle(MentorRowAction::favorite(companion("synthetic"))));
    EXPECT_TRUE(row(*model, "synthetic")->isFavorite());
    EXPECT_EQ(presence->subscribed.size(), 1) << "no owner, no presence request";

    // The request itself succeeds here; the refusal is in the body, so the model has to read
    // `success` and not rely on the status alone.
    respond("DELETE", "/v2/favourites/mentors/synthetic", { { "body", { { "success", false } } } });
    runTask(model->handle(MentorRowAction::favorite(companion("synthetic"))));
    EXPECT_TRUE(row(*model, "synthetic")->isFavorite()) << "a refused removal changes nothing";
    EXPECT_FALSE(row(*model, "synthetic")->isFavoriteLoading());
    EXPECT_TRUE(model->favoriteMentorIds().contains("synthetic"));

    // Rebuilt rows take the star from the ids.
    model->selectTab(Tab::recents);
    // Leaving the tab and coming back builds the rows anew, so a star kept only in the old row
    // objects would be lost.
    selectAndWait(*model, Tab::all);
    ASSERT_TRUE(row(*model, "twin")) << ids(model->mentors.value()).join(',').toStdString();
    EXPECT_TRUE(row(*model, "twin")->isFavorite());
}

// Loading the Favorites follows their owners as the backend lists them now: someone who became a
// favourite after the signalling connection came up shows their presence too.
TEST_F(ContactsViewModelTest, LoadingTheFavouritesFollowsTheirOwners)
{
    startPresence();
    auto model = makeModel();
    // Scripted after makeModel(), so these ids differ from those loaded at the start. "m2" has no
    // user id and is passed over, which leaves "u1" and "u7" to follow.
    respond("GET", "/v2/favourites/mentors/ids",
        { { "body",
            json::parse(R"([{"mentorId":"m1","userId":"u1"},{"mentorId":"m2"},{"mentorId":"m3","userId":"u7"}])") } });
    selectAndWait(*model, Tab::favorites);
    EXPECT_TRUE(waitUntil([&] {
        return presence->subscribed == QStringList({ "u1", "u7" });
    })) << presence->subscribed.join(',').toStdString();
}

TEST_F(ContactsViewModelTest, FavouritesTabRemovalActsOnTheRowFoundById)
{
    startPresence();
    auto model = makeModel();
    respond("GET", "/v2/favourites/mentors", { { "body", favouritePage(0, 2) }, { "times", 1 } });
    selectAndWait(*model, Tab::favorites);
    ASSERT_EQ(ids(model->mentors.value()), QStringList({ "fav-0", "fav-1" }));

    // The second row's removal is slow; the first row goes meanwhile, so positions shift.
    respond("DELETE", "/v2/favourites/mentors/fav-1", { { "delay_ms", 500 }, { "body", { { "success", true } } } });
    // The removal of "fav-1" starts while it is at index 1. Once "fav-0" is gone it sits at index
    // 0, so an index remembered from the start would point past the end when the answer comes.
    detach(model->handle(MentorRowAction::favorite(companion("fav-1"))));
    runTask(model->handle(MentorRowAction::favorite(companion("fav-0"))));
    EXPECT_EQ(ids(model->mentors.value()), QStringList({ "fav-1" }));
    EXPECT_TRUE(waitUntil([&] { return model->mentors.value().empty(); }));
    EXPECT_TRUE(model->allDownloadedMentors().empty());
    EXPECT_FALSE(model->favoriteMentorIds().contains("fav-1"));
    EXPECT_EQ(model->currentPage(), 1) << "paging state is left alone";
    // Both favourites were removed, yet one owner is dropped: "fav-0" leads to no unsubscribe
    // request.
    EXPECT_TRUE(waitUntil([&] { return presence->unsubscribed == QStringList({ "owner-1" }); }));

    // A refused removal keeps the row.
    model->selectTab(Tab::all);
    // Going to another tab and back loads the favourites again, and this page gives the test a row
    // to refuse.
    respond("GET", "/v2/favourites/mentors", { { "body", favouritePage(0, 1) }, { "times", 1 } });
    selectAndWait(*model, Tab::favorites);
    // Here the removal fails with an HTTP error and a body that is not JSON, unlike the `success:
    // false` answer in the All tab's test; the loading mark must be cleared in this case too.
    respond("DELETE", "/v2/favourites/mentors/fav-0",
        { { "status", 500 }, { "body", "down" }, { "content_type", "text/plain" } });
    runTask(model->handle(MentorRowAction::favorite(companion("fav-0"))));
    EXPECT_EQ(ids(model->mentors.value()), QStringList({ "fav-0" }));
    EXPECT_FALSE(model->mentors.value().front()->isFavoriteLoading());
}

TEST_F(ContactsViewModelTest, PresenceGoesToTheFirstRowOfEachOwner)
{
    statusHandler->updateRemoteStatuses({ { "Unknown", Status::away } });
    // Featured companions keep their order; the rest of the catalogue is shuffled.
    catalogue.featured = { companion("a", QString("owner-1")), companion("b", QString("owner-1")), companion("c"),
        companion("d", QString("owner-2")) };
    // "b" is in both lists, so the 4 featured companions and these 2 make 5 rows, not 6.
    catalogue.all = { companion("b", QString("owner-1")), companion("e") };
    auto model = makeModel();
    selectAndWait(*model, Tab::all);
    EXPECT_EQ(ids(model->mentors.value()).mid(0, 4), QStringList({ "a", "b", "c", "d" }));
    EXPECT_EQ(model->mentors.value().size(), 5u) << "a featured companion is listed once";
    EXPECT_EQ(row(*model, "c")->status(), Status::away) << "no owner reads the \"Unknown\" entry";

    statusHandler->updateRemoteStatuses({ { "owner-1", Status::online }, { "owner-2", Status::busy } });
    // The new statuses arrive through the event loop. "d" is awaited, and "a" and "b" are then
    // read from the same update.
    EXPECT_TRUE(waitUntil([&] { return row(*model, "d")->status() == Status::busy; }));
    EXPECT_EQ(row(*model, "a")->status(), Status::online);
    EXPECT_EQ(row(*model, "b")->status(), std::nullopt) << "only the first row of an owner";

    // Called directly, so the result is there on the next line without waiting. The map holds just
    // "owner-1", which leaves "d" with its earlier status.
    model->applyRemoteStatuses({ { "owner-1", Status::offline } });
    EXPECT_EQ(row(*model, "a")->status(), Status::offline);
    EXPECT_EQ(row(*model, "d")->status(), Status::busy) << "an owner left out keeps the last status";
}

TEST_F(ContactsViewModelTest, LinksAndCallsFromRows)
{
    // The slug holds a space, slashes, dots and a question mark, each of which could change the
    // URL if it were joined in unescaped.
    catalogue.all
        = { companion("slugged", std::nullopt, QString("ma ya/../x?y")), companion("bare"), companion("cached") };
    auto model = makeModel();
    RecordingDelegate delegate;
    model->actionDelegate = &delegate;
    selectAndWait(*model, Tab::all);

    runTask(model->handle(MentorRowAction::link(row(*model, "slugged")->mentor())));
    ASSERT_EQ(opened.size(), 1);
    // The slug must stay one path segment: the slashes become %2F, so ".." cannot climb to a
    // parent path, and the question mark becomes %3F, so no query begins.
    EXPECT_TRUE(opened[0].toString(QUrl::FullyEncoded).endsWith("/ma%20ya%2F..%2Fx%3Fy"))
        << opened[0].toString().toStdString();
    EXPECT_TRUE(opened[0].query().isEmpty());
    runTask(model->handle(MentorRowAction::link(row(*model, "bare")->mentor())));
    EXPECT_EQ(opened.size(), 1) << "no slug, nothing opened";

    // "bare" is a listed row, so it is the open All tab that stops this call; the next one names a
    // companion that is not listed.
    runTask(model->handle(MentorRowAction::callMentor(companion("bare"))));
    EXPECT_TRUE(delegate.actions.empty()) << "calls start only from the favourites tab";
    runTask(model->handle(MentorRowAction::callMentor(companion("unlisted"))));
    EXPECT_TRUE(delegate.actions.empty());

    manager->cachedMentors.set({ companion("cached") });
    // A call made while the window is busy is dropped, not kept for later: after the second
    // attempt the delegate has one action, not two.
    delegate.idle = false;
    runTask(model->callCompanion("cached", true));
    EXPECT_TRUE(delegate.actions.empty()) << "busy companion window";
    delegate.idle = true;
    // The id is found among the cached companions, so the delegate gets a full action; `true`
    // selects callRealUser.
    runTask(model->callCompanion("cached", true));
    ASSERT_EQ(delegate.actions.size(), 1u);
    EXPECT_TRUE(delegate.actions[0] == MentorRowAction::callRealUser(companion("cached")));
    // This id is not among the cached companions, so the bare id and the flag go to
    // performCallAction() instead.
    runTask(model->callCompanion("elsewhere", false));
    EXPECT_TRUE(waitUntil([&] { return delegate.callActions.size() == 1u; }));
    EXPECT_EQ(delegate.callActions[0], std::make_pair(QString("elsewhere"), false));
}

} // namespace
} // namespace kalvo::lists_test
