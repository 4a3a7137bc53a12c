/*
 * Runs the conversation list through paging, a reset that overtakes a slow page, presence updates
 * and the copying of transcripts. The paging cases queue the server's answers first, then run the
 * loads and compare both the model's state and the requests that were recorded. The copy cases
 * need no server and work on a bare model or on transcripts alone.
 */
#include "KalvoCompanion/lists/MessagesViewModel.h"
#include "ListsPeerFixture.h"

#include <gtest/gtest.h>

namespace kalvo::lists_test {
namespace {

using Transcript = DigitalTwinConversation::Transcript;
using Status = MessagesViewModel::Status;

// The number goes into the ids and the end time, so conversations made from different numbers
// never compare equal and a row can be recognised by its id.
json conversation(int n)
{
    return { { "callee", { { "id", "user-" + std::to_string(n) }, { "mentorId", "mentor-" + std::to_string(n) } } },
        { "transcripts", json::array() }, { "sessionEndedAt", 1700000000 + n } };
}

// The total is independent of how many rows are sent, which allows short and empty pages.
// pageIndex is 0 in every answer, so the page numbers the tests expect cannot come from the body.
json page(int first, int count, int total)
{
    json data = json::array();
    for (int i = first; i < first + count; ++i)
        data.push_back(conversation(i));
    return { { "success", true }, { "data", data }, { "pageIndex", 0 }, { "pageSize", 10 }, { "totalCount", total } };
}

class MessagesViewModelTest : public ListsPeerTest {
protected:
    std::unique_ptr<MessagesViewModel> makeModel()
    {
        return std::make_unique<MessagesViewModel>(
            MessagesViewModel::Dependencies { manager.get(), statusHandler.get() }, 10);
    }
    // Each answer serves one request, so answers queued one after another are meant for successive
    // loads.
    void queuePage(const json& body, int delayMs = 0)
    {
        respond(
            "GET", "/v2/digital-twins/conversations", { { "body", body }, { "times", 1 }, { "delay_ms", delayMs } });
    }
};

TEST_F(MessagesViewModelTest, PagesFollowTheServersTotal)
{
    auto model = makeModel();
    queuePage(page(0, 10, 25));
    queuePage(page(10, 5, 25));
    queuePage(page(15, 0, 25));
    queuePage(page(15, 10, 25));

    struct Step {
        size_t loaded;
        int page;
        bool more;
    };
    // Neither the short page nor the empty one ends the list: 10, 15 and 15 are still below the
    // total of 25, and only the fourth answer reaches it. The page number goes up even for the
    // empty answer.
    const Step steps[] = { { 10, 1, true }, { 15, 2, true }, { 15, 3, true }, { 25, 4, false } };
    runTask(model->loadConversations(true));
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            // The first row is not the last, so this call must send nothing; had it sent a
            // request, it would have used up a queued answer and the count of four below would be
            // off.
            runTask(model->loadMoreIfNeeded(model->conversations.value().front()));
            runTask(model->loadMoreIfNeeded(model->conversations.value().back()));
        }
        EXPECT_EQ(model->conversations.value().size(), steps[i].loaded);
        EXPECT_EQ(model->currentPage(), steps[i].page);
        EXPECT_EQ(model->hasMorePages.value(), steps[i].more);
        EXPECT_FALSE(model->isLoading.value());
    }
    runTask(model->loadMoreIfNeeded(model->conversations.value().back()));
    const auto asked = requestsTo(requests(), "GET", "/v2/digital-twins/conversations");
    ASSERT_EQ(asked.size(), 4u) << "nothing after the last page, nothing for a row that is not last";
    EXPECT_EQ(asked[0]["query"], json::parse(R"([["page_index","0"],["page_size","10"]])"));
    // Indexes start at 0 while currentPage() counts pages received, so the fourth request carries
    // 3 and leaves the model at 4.
    EXPECT_EQ(asked[3]["query"], json::parse(R"([["page_index","3"],["page_size","10"]])"));
    EXPECT_EQ(header(asked[0], "Authorization"), "Bearer access-token-1");
}

TEST_F(MessagesViewModelTest, APageFromBeforeAResetIsDropped)
{
    auto model = makeModel();
    Answers answers;
    // The delay keeps the first page under way while the reset loads and finishes.
    queuePage(page(0, 10, 40), 700);
    queuePage(page(100, 2, 2));
    detach(model->loadConversations(false));
    // The first request has to reach the server before the reset sends its own; otherwise the
    // reset could be given the delayed answer and the two pages would change places.
    EXPECT_TRUE(waitUntil([&] { return !requestsTo(requests(), "GET", "/v2/digital-twins").empty(); }));
    runTask(model->loadConversations(true));
    ASSERT_EQ(model->conversations.value().size(), 2u);
    // Without this wait the checks below could pass simply because the late page had not arrived
    // yet.
    ASSERT_TRUE(waitUntil([&] { return answers.count("/v2/digital-twins/conversations") == 2; })) << "the late page";
    EXPECT_EQ(model->conversations.value().size(), 2u);
    EXPECT_EQ(model->conversations.value().front().callee.id, "user-100");
    EXPECT_EQ(model->currentPage(), 1);
    EXPECT_FALSE(model->hasMorePages.value());

    // A refused page keeps what is there.
    queuePage({ { "success", false } });
    runTask(model->loadConversations(true));
    EXPECT_TRUE(model->conversations.value().empty()) << "the reset itself empties the list";
    EXPECT_EQ(model->currentPage(), 0);
    EXPECT_TRUE(model->hasMorePages.value());
    EXPECT_FALSE(model->isLoading.value());
}

TEST_F(MessagesViewModelTest, PresenceIsMergedNeverRemoved)
{
    auto model = makeModel();
    statusHandler->updateRemoteStatuses({ { "user-1", Status::online }, { "user-2", Status::busy } });
    // The handler's update may reach the model later, so the test waits for both entries before
    // merging over them.
    EXPECT_TRUE(waitUntil([&] { return model->userStatuses.value().size() == 2u; }));
    // The merge names user-1 only; user-2 has to keep its busy status.
    model->mergeStatuses({ { "user-1", Status::away } });
    EXPECT_EQ(model->userStatuses.value().at("user-1"), Status::away);
    EXPECT_EQ(model->userStatuses.value().at("user-2"), Status::busy);
}

TEST(MessagesCopyTest, TranscriptCopyFormat)
{
    const Transcript user { "Hello there", "user", 1 };
    // The odd casing shows that the role is put into capitalised words for the heading: "ASSISTANT
    // bot" becomes "Assistant Bot".
    const Transcript twin { "Hi!", "ASSISTANT bot", 2 };
    struct Case {
        std::vector<Transcript> transcripts;
        QString copied;
    };
    const Case cases[] = {
        { {}, "" },
        { { user }, "User:\nHello there" },
        { { user, twin }, "User:\nHello there\n\nAssistant Bot:\nHi!" },
        // Equal last entries: the separator is left out after each of them.
        { { twin, user, user }, "Assistant Bot:\nHi!\n\nUser:\nHello thereUser:\nHello there" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessagesViewModel::transcriptCopyText(c.transcripts), c.copied);
}

TEST(MessagesCopyTest, EqualConversationsBothCountAsLast)
{
    MessagesViewModel model;
    DigitalTwinConversation a;
    a.callee.id = "x";
    a.sessionEndedAt = 5;
    DigitalTwinConversation b = a;
    b.sessionEndedAt = 6;
    EXPECT_FALSE(model.isLastConversation(a)) << "empty list";
    // Conversations are compared by value, so the copy in first place counts as last too. The
    // other one differs in its end time alone, and that is enough.
    model.conversations.set({ a, b, a });
    EXPECT_TRUE(model.isLastConversation(a));
    EXPECT_FALSE(model.isLastConversation(b));
}

} // namespace
} // namespace kalvo::lists_test
