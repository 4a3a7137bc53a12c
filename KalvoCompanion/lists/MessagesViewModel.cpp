/*
 * Loads the conversation history page by page and merges presence updates into one map, publishing
 * both through observable fields. A reset empties the list and starts again at page 0, and later
 * calls append the next page until the server's total is reached. Work that resumes after a wait
 * first checks a lifetime token, then the generation number that a reset raises, before it touches
 * any member. Presence updates check the token alone.
 */
#include "MessagesViewModel.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"

#include <QMetaObject>
#include <QTextStream>

#include <cstdio>

namespace kalvo {

MessagesViewModel::MessagesViewModel(Dependencies dependencies, int pageSize)
    : m_dependencies(dependencies)
    , m_pageSize(pageSize)
{
    auto alive = m_lifetime.token();
    // Queued, so the handler, which may be the shared instance, is first touched from the event
    // loop and not inside the constructor.
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (!alive.expired())
                subscribeToStatuses();
        },
        Qt::QueuedConnection);
}

template <class T> void MessagesViewModel::assign(platform::Published<T>& field, T value)
{
    if (!(field.value() == value))
        field.set(std::move(value));
}

void MessagesViewModel::subscribeToStatuses()
{
    auto& handler = m_dependencies.userStatusHandler ? *m_dependencies.userStatusHandler : UserStatusHandler::shared();
    auto alive = m_lifetime.token();
    m_statusSubscription = handler.remoteStatuses().subscribe([this, alive](const StatusMap& statuses) {
        if (!alive.expired())
            mergeStatuses(statuses);
    });
}

void MessagesViewModel::mergeStatuses(const StatusMap& statuses)
{
    // Works on a copy and publishes once at the end. With {a: 1, b: 2} stored and {b: 3, c: 1}
    // arriving, the result is {a: 1, b: 3, c: 1}.
    auto merged = userStatuses.value();
    for (const auto& [id, status] : statuses)
        merged[id] = status;
    assign(userStatuses, std::move(merged));
}

QCoro::Task<> MessagesViewModel::loadConversations(bool reset)
{
    if (reset) {
        // Makes a request still in flight stale: if it started at generation 1 and this makes it
        // 2, it returns without effect when it resumes.
        ++m_generation;
        m_currentPage = 0;
        assign(hasMorePages, true);
        assign(conversations, ConversationList());
    }
    // A reset has just set this to true, so only calls for a further page can stop here.
    if (!hasMorePages.value())
        co_return;
    auto alive = m_lifetime.token();
    // Read after the reset step, so that a resetting call matches its own new generation.
    const quint64 generation = m_generation;
    assign(isLoading, true);
    auto& api = m_dependencies.api ? *m_dependencies.api : MentorAPIManager::shared();
    DigitalTwinConversationsResponse page;
    try {
        // Built inside the try block, so that an exception thrown while creating the request is
        // handled like a failed reply.
        auto request = api.fetchConversations<DigitalTwinConversationsResponse>(m_currentPage, pageSize());
        page = co_await std::move(request);
    } catch (const std::exception& error) {
        // The token comes first because m_generation must not be read once the object is gone. A
        // stale call leaves isLoading alone, since it now belongs to the newer load.
        if (alive.expired() || generation != m_generation)
            co_return;
        QTextStream(stdout) << "Error loading conversations: " << error.what() << Qt::endl;
        // The page number and hasMorePages stay as they were, so the next call asks for the same
        // page again.
        assign(isLoading, false);
        co_return;
    }
    // A page asked for before a reset never mixes into the fresh list.
    if (alive.expired() || generation != m_generation)
        co_return;
    auto list = conversations.value();
    list.insert(list.end(), page.data.begin(), page.data.end());
    const auto loaded = int64_t(list.size());
    conversations.set(std::move(list));
    // With totalCount 25 and pages of 10, this stays true at 10 and 20 loaded entries and turns
    // false at 25.
    assign(hasMorePages, loaded < page.totalCount);
    ++m_currentPage;
    assign(isLoading, false);
}

QCoro::Task<> MessagesViewModel::loadMoreIfNeeded(DigitalTwinConversation currentItem)
{
    // loadConversations has no check for a running load; without this one, two calls could request
    // the same page and append it twice.
    if (!hasMorePages.value() || isLoading.value() || !isLastConversation(currentItem))
        co_return;
    auto loading = loadConversations(false);
    co_await std::move(loading);
}

bool MessagesViewModel::isLastConversation(const DigitalTwinConversation& conversation) const
{
    const auto list = conversations.value();
    return !list.empty() && list.back() == conversation;
}

QString MessagesViewModel::capitalized(const QString& text)
{
    // Lower case first, so "fIRST second" becomes "First Second". Only white space starts a new
    // word: "co-host" becomes "Co-host".
    QString result = text.toLower();
    bool startOfWord = true;
    for (QChar& c : result) {
        if (c.isSpace()) {
            startOfWord = true;
        } else if (startOfWord) {
            c = c.toUpper();
            startOfWord = false;
        }
    }
    return result;
}

QString MessagesViewModel::transcriptCopyText(const std::vector<DigitalTwinConversation::Transcript>& transcripts)
{
    QString text;
    for (const auto& transcript : transcripts) {
        text += capitalized(transcript.role) + QStringLiteral(":\n") + transcript.text;
        if (!(transcript == transcripts.back()))
            text += QStringLiteral("\n\n");
    }
    return text;
}

} // namespace kalvo
