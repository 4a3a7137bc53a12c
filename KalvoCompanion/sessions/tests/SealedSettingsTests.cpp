/*
 * Follows a sealed settings record from its source to usable credentials. CryptoHelper is tested
 * on boxes from a JSON fixture file; CloudKitManager is then given record sources and must query,
 * retry, decrypt and decode; last, the web source runs against a local HTTP peer. ScriptedSource
 * fails a set number of times and FakeClock notes the waits without sleeping, so retries can be
 * counted at once. fetchOutcome turns the manager's result or exception into one string to
 * compare. A FakeClock has to outlive the manager whose sleeper points to it.
 */
#include "KalvoCompanion/sessions/CloudKitManager.h"
#include "KalvoCompanion/sessions/CloudKitWebServicesSource.h"
#include "KalvoCompanion/sessions/ConfigurationSecretSource.h"
#include "KalvoCompanion/sessions/CryptoHelper.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kalvo::CloudKitManager;
using kalvo::CryptoHelper;
using kalvo::SecretValue;
using testing_support::runTask;

namespace {

// Reads one string from the fixture file in the source tree. A file that cannot be opened gives an
// empty string, while a name that is not in it makes at() throw.
QString fixture(const char* name)
{
    QFile file(QStringLiteral(KALVO_SOURCE_DIR "/KalvoCompanion/sessions/tests/sealed_fixtures.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromStdString(platform::json::parse(file.readAll()).at(name).get<std::string>());
}

// A record source that fails a given number of times first, counting its queries.
class ScriptedSource : public kalvo::SecretRecordSource {
public:
    ScriptedSource(int failures, std::vector<SecretValue> records)
        : failures(failures)
        , records(std::move(records))
    {
    }
    QCoro::Task<std::vector<SecretValue>> fetchRecords(QString recordType, QString key, platform::CancelToken) override
    {
        // Counted before the failure check, so failed queries are included. With failures at 1,
        // the first query throws and the second returns the records.
        ++queries;
        lastQuery = recordType + QLatin1Char('/') + key;
        if (queries <= failures)
            throw Error(Failure::networkUnavailable, QStringLiteral("offline"));
        co_return records;
    }
    int failures;
    std::vector<SecretValue> records;
    int queries = 0;
    QString lastQuery;
};

struct FakeClock {
    std::vector<std::chrono::milliseconds> waits;
    CloudKitManager::Sleeper sleeper()
    {
        // This lambda only calls record and is no coroutine itself. Clock pointer and duration
        // travel as parameters into record's frame; the captures of a coroutine lambda would stay
        // in the lambda object and dangle once that is gone.
        return [this](std::chrono::milliseconds duration, platform::CancelToken) -> QCoro::Task<void> {
            return record(this, duration);
        };
    }
    static QCoro::Task<void> record(FakeClock* clock, std::chrono::milliseconds duration)
    {
        clock->waits.push_back(duration);
        co_return;
    }
};

// Gives "ok", the error's own text, or "decoding:" with the path of the offending key, which is
// empty when the document itself cannot be read. Other exceptions pass through to runTask.
QCoro::Task<QString> fetchOutcome(CloudKitManager* manager, int attempts)
{
    try {
        co_await manager->fetchSecretValues(attempts);
        co_return QStringLiteral("ok");
    } catch (const CloudKitManager::Error& error) {
        co_return QString::fromLatin1(error.what());
    } catch (const CryptoHelper::Error& error) {
        co_return QString::fromLatin1(error.what());
    } catch (const platform::DecodingError& error) {
        co_return QStringLiteral("decoding:") + QString::fromStdString(error.pathString());
    }
}

} // namespace

TEST(CryptoHelper, OpensBoxesSealedByAnIndependentImplementation)
{
    const auto key = fixture("key");
    EXPECT_TRUE(CryptoHelper::decrypt(fixture("full"), key).contains("\"deployment_name\": \"gpt-4o\""));
    // With no plaintext, just the box's fixed 28 bytes remain, which is why the 27-byte case below
    // must be refused.
    EXPECT_EQ(CryptoHelper::decrypt(fixture("emptyPlaintext"), key), QString()) << "28 bytes is a valid empty box";
    const QString roundTrip = CryptoHelper::encrypt("héllo", key);
    EXPECT_EQ(CryptoHelper::decrypt(roundTrip, key), QString::fromUtf8("héllo"));

    struct Case {
        const char* name;
        QString sealed;
        QString key;
        CryptoHelper::Failure failure;
    };
    const QString full = fixture("full");
    // Each case alters either the box or the key. A wrong key of valid form still counts as a data
    // failure: it decodes, but the box does not open with it. Only a key that cannot be decoded,
    // or is empty, gives the key failure. For the padding case one '=' is dropped if there is one,
    // otherwise a letter is added; either way the length is no longer a multiple of four.
    const Case cases[] = {
        { "flipped tag byte", fixture("flippedTag"), key, CryptoHelper::Failure::unableToDecodeData },
        { "27-byte box", fixture("short27"), key, CryptoHelper::Failure::unableToDecodeData },
        { "line break in base64", full.left(20) + QLatin1Char('\n') + full.mid(20), key,
            CryptoHelper::Failure::unableToDecodeData },
        { "missing padding", full.endsWith('=') ? full.left(full.size() - 1) : full + QLatin1Char('A'), key,
            CryptoHelper::Failure::unableToDecodeData },
        { "plaintext not UTF-8", fixture("notUtf8"), key, CryptoHelper::Failure::unableToDecodeData },
        { "wrong key", full, QString::fromLatin1(QByteArray(32, 'k').toBase64()),
            CryptoHelper::Failure::unableToDecodeData },
        { "key not base64", full, QStringLiteral("not a key!"), CryptoHelper::Failure::unableToDecodeKeyData },
        { "empty key", full, QString(), CryptoHelper::Failure::unableToDecodeKeyData },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            CryptoHelper::decrypt(c.sealed, c.key);
            ADD_FAILURE() << "opened";
        } catch (const CryptoHelper::Error& error) {
            EXPECT_EQ(error.failure, c.failure);
        }
    }
}

TEST(CloudKitManager, RetriesTheQueryThreeTimesThreeSecondsApartThenFails)
{
    auto source = std::make_shared<ScriptedSource>(3, std::vector<SecretValue> {});
    FakeClock clock;
    CloudKitManager manager(source, fixture("key"), clock.sleeper());
    // The manager reports its own error here; the source's "offline" does not come through.
    EXPECT_EQ(runTask(fetchOutcome(&manager, 3)), "secretValues");
    EXPECT_EQ(source->queries, 3);
    // Two waits for three queries: after the last failure there is nothing left to wait for.
    EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds> { 3s, 3s }));
    EXPECT_EQ(source->lastQuery, "SecretValues/externalLLMConnectionInfo");
    EXPECT_EQ(runTask(fetchOutcome(&manager, 0)), "secretValues") << "no attempt at all";
}

TEST(CloudKitManager, OpensTheFirstRecordOnceAndKeepsIt)
{
    // Both records have the right key, but the second cannot be opened. An "ok" therefore means
    // that the fetch did not depend on it.
    auto source = std::make_shared<ScriptedSource>(1,
        std::vector<SecretValue> {
            { QStringLiteral("externalLLMConnectionInfo"), fixture("full") },
            { QStringLiteral("externalLLMConnectionInfo"), fixture("flippedTag") },
        });
    FakeClock clock;
    CloudKitManager manager(source, fixture("key"), clock.sleeper());
    EXPECT_EQ(runTask(fetchOutcome(&manager, 3)), "ok");
    ASSERT_TRUE(manager.azureCredentials);
    EXPECT_EQ(manager.azureCredentials->deploymentName, "gpt-4o");
    EXPECT_EQ(manager.azureCredentials->apiVersion, QStringLiteral("2024-06-01"));
    EXPECT_EQ(manager.azureCredentials->apiURL, QUrl("https://example-llm.openai.azure.com/"));
    EXPECT_EQ(source->queries, 2);

    EXPECT_EQ(runTask(fetchOutcome(&manager, 3)), "ok");
    EXPECT_EQ(source->queries, 2) << "a second fetch touches nothing";
}

TEST(CloudKitManager, OpeningAndDecodingFailuresEndTheFetchWithoutRetry)
{
    struct Case {
        const char* value;
        QString expected;
    };
    // An empty plaintext opens correctly but is no JSON document, so nothing follows "decoding:".
    // A missing deployment name is an error with its key as the path, while a missing version is
    // accepted.
    const Case cases[] = {
        { "flippedTag", "unableToDecodeData" },
        { "emptyPlaintext", "decoding:" },
        { "withoutDeployment", "decoding:deployment_name" },
        { "withoutVersion", "ok" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto source = std::make_shared<ScriptedSource>(
            0, std::vector<SecretValue> { { QStringLiteral("externalLLMConnectionInfo"), fixture(c.value) } });
        FakeClock clock;
        CloudKitManager manager(source, fixture("key"), clock.sleeper());
        EXPECT_EQ(runTask(fetchOutcome(&manager, 3)), c.expected);
        // Three attempts were allowed, yet a single query and no wait took place: the retry covers
        // fetching only, since the same record would fail again.
        EXPECT_EQ(source->queries, 1);
        EXPECT_TRUE(clock.waits.empty());
    }
}

TEST(CloudKitManager, ConfigurationSourceServesTheSameRecords)
{
    // The unrelated record comes first and its value is no sealed box, so the fetch succeeds only
    // if records are picked by key.
    auto source = std::make_shared<kalvo::ConfigurationSecretSource>(
        std::vector<SecretValue> { { QStringLiteral("other"), QStringLiteral("x") },
            { QStringLiteral("externalLLMConnectionInfo"), fixture("withoutVersion") } });
    CloudKitManager manager(source, fixture("key"));
    EXPECT_EQ(runTask(fetchOutcome(&manager, 3)), "ok");
    EXPECT_FALSE(manager.azureCredentials->apiVersion);
}

TEST(CloudKitWebServicesSource, QueriesThePublicDatabaseAndReadsStringRecords)
{
    testing_support::Peer peer(QStringLiteral("backend/server.py"));
    platform::HttpClient http;
    kalvo::CloudKitWebServicesSource::Settings settings;
    settings.baseURL = peer.url(QStringLiteral("/"));
    settings.container = QStringLiteral("iCloud.com.orbisk.pravelle");
    // Sent unescaped, the '&' would split the query string into ckAPIToken=tok and a second item,
    // en. The request log below must show the token whole.
    settings.apiToken = QStringLiteral("tok&en");
    kalvo::CloudKitWebServicesSource source(settings, http);

    // Tells the peer which status and body to answer the next record query with.
    auto configure = [&](const platform::json::Json& reply) {
        platform::HttpRequest request = platform::HttpRequest::post(peer.url(QStringLiteral("/__cloudkit")));
        request.setJsonBody(reply);
        runTask(http.send(request));
    };
    using Json = platform::json::Json;
    auto record = [](const char* name, Json value) {
        return Json { { "recordName", name },
            { "fields",
                { { "key", { { "value", "externalLLMConnectionInfo" } } }, { "value", { { "value", value } } } } } };
    };
    Json reply = Json::object();
    reply["status"] = 200;
    // The unusable record goes first: skipping it must not end the reading of the rest.
    reply["body"]["records"] = Json::array({ record("a", 42), record("b", "sealed") });
    configure(reply);
    const auto records
        = runTask(source.fetchRecords(QStringLiteral("SecretValues"), QStringLiteral("externalLLMConnectionInfo"), {}));
    ASSERT_EQ(records.size(), 1u) << "a record whose value is not text is skipped";
    EXPECT_EQ(records[0].value, "sealed");

    // The newest entry is taken as the records query, so no other request may go between the fetch
    // and this read.
    const auto log = runTask(http.send(platform::HttpRequest::get(peer.url(QStringLiteral("/__requests"))))).json();
    const auto& query = log.back();
    EXPECT_EQ(query.at("path"), "/database/1/iCloud.com.orbisk.pravelle/production/public/records/query");
    EXPECT_EQ(query.at("query").at(0), platform::json::Json::array({ "ckAPIToken", "tok&en" }));
    const auto body = platform::json::parse(QByteArray::fromStdString(query.at("body").get<std::string>()));
    EXPECT_EQ(body.at("query").at("recordType"), "SecretValues");
    EXPECT_EQ(body.at("query").at("filterBy").at(0).at("fieldValue").at("value"), "externalLLMConnectionInfo");

    // An HTTP answer that refuses the query must end in the source's Error, not in an empty list.
    reply["status"] = 421;
    reply["body"] = Json { { "serverErrorCode", "AUTHENTICATION_REQUIRED" } };
    configure(reply);
    EXPECT_THROW(runTask(source.fetchRecords(QStringLiteral("SecretValues"), QStringLiteral("k"), {})),
        kalvo::SecretRecordSource::Error);

    // Comes last, because nothing can be asked of the peer afterwards. A connection that cannot be
    // made must be reported as networkUnavailable.
    peer.stop();
    try {
        runTask(source.fetchRecords(QStringLiteral("SecretValues"), QStringLiteral("k"), {}));
        ADD_FAILURE() << "no error";
    } catch (const kalvo::SecretRecordSource::Error& error) {
        EXPECT_EQ(error.failure, kalvo::SecretRecordSource::Failure::networkUnavailable);
    }
}
