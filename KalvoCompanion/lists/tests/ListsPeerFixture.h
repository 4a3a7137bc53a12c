#pragma once

#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/account/backend/tests/BackendPeerFixture.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/catalog/MentorDataLoader.h"
#include "platform/core/Async.h"
#include "platform/net/HttpClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>

#include <memory>

namespace kalvo::lists_test {

using backend_test::BackendPeerTest;
using nlohmann::json;
using testing_support::runTask;
using testing_support::waitUntil;

using platform::detach;

// The paths of the requests the shared client has had its answer to (or given up), from this
// object's making on. What waits on a reply resumes as it finishes, so a late answer has been
// taken or dropped once its path is counted here.
class Answers : public QObject {
public:
    Answers()
    {
        connect(platform::HttpClient::shared().manager(), &QNetworkAccessManager::finished, this,
            [this](QNetworkReply* reply) { m_paths << reply->url().path(); });
    }
    qsizetype count(const QString& path) const { return m_paths.count(path); }

private:
    QStringList m_paths;
};

inline MentorInfoRef companion(
    const QString& id, std::optional<QString> userId = std::nullopt, std::optional<QString> slug = std::nullopt)
{
    Mentor details;
    details.mentorId = id;
    details.firstName = id;
    details.lastName = QStringLiteral("Last");
    details.userId = std::move(userId);
    details.slug = std::move(slug);
    return std::make_shared<MentorInfo>(details);
}

// A companion record as the backend sends it.
inline json companionJson(const QString& id, std::optional<QString> userId = std::nullopt)
{
    json record = { { "mentorId", id.toStdString() }, { "firstName", id.toStdString() }, { "lastName", "Last" } };
    if (userId)
        record["userId"] = userId->toStdString();
    return record;
}

inline json favouritePage(int first, int count)
{
    json items = json::array();
    for (int i = first; i < first + count; ++i)
        items.push_back(companionJson(QStringLiteral("fav-%1").arg(i),
            i % 2 ? std::optional<QString>(QStringLiteral("owner-%1").arg(i)) : std::nullopt));
    return { { "page_index", 0 }, { "total_page", 1 }, { "item_per_page", 10 }, { "totalItems", count },
        { "items", items } };
}

// The catalogue, kept in memory: the lists read it as given.
struct MemoryCatalogue : MentorDataLoading {
    MentorInfoList featured;
    MentorInfoList all;
    int loads = 0;
    QCoro::Task<MentorInfoList> loadMentors() override
    {
        ++loads;
        MentorInfoList copy = all; // QCoro moves from what co_return names
        co_return copy;
    }
    QCoro::Task<MentorInfoList> loadFeaturedMentors() override
    {
        MentorInfoList copy = featured;
        co_return copy;
    }
};

// The call manager side of presence: records what the handler asks it to send.
struct RecordingPresence : UserStatusHandler::DataProviderDelegate {
    QStringList subscribed;
    QStringList unsubscribed;
    QList<UserStatusHandler::Status> sent;
    QCoro::Task<> sendOwnStatus(UserStatusHandler::Status status) override
    {
        sent << status;
        co_return;
    }
    QCoro::Task<> subscribeToStatuses(QStringList ids) override
    {
        subscribed << ids;
        co_return;
    }
    QCoro::Task<> unsubscribeFromStatuses(QStringList ids) override
    {
        unsubscribed << ids;
        co_return;
    }
};

// Requests of the log to one path, in order.
inline std::vector<json> requestsTo(const json& all, const std::string& method, const std::string& pathPrefix)
{
    std::vector<json> found;
    for (const auto& request : all) {
        if (request["method"] == method && request["path"].get<std::string>().rfind(pathPrefix, 0) == 0)
            found.push_back(request);
    }
    return found;
}

class ListsPeerTest : public BackendPeerTest {
protected:
    void SetUp() override
    {
        BackendPeerTest::SetUp();
        manager = std::make_unique<MentorAPIManager>(peerEnvironment());
        client = std::make_unique<KalvoAPIClient>(
            KalvoAPIClient::Dependencies { baseURL(), &credentials, &analytics, manager.get() });
        statusHandler = std::make_unique<UserStatusHandler>(client.get());
    }
    void TearDown() override
    {
        statusHandler.reset();
        client.reset();
        manager.reset();
        BackendPeerTest::TearDown();
    }
    void startPresence()
    {
        presence = std::make_shared<RecordingPresence>();
        statusHandler->start(presence);
    }

    std::unique_ptr<MentorAPIManager> manager;
    std::unique_ptr<KalvoAPIClient> client;
    std::unique_ptr<UserStatusHandler> statusHandler;
    std::shared_ptr<RecordingPresence> presence;
};

} // namespace kalvo::lists_test
