/*
 * Exercises MentorAPICache against a local test server and a temporary folder. Most tests request
 * a file through cachedFile(), then compare three views of the result: the returned URL or error,
 * the files on disk and the number of requests the server counted. The server's count matters
 * because downloadCount() belongs to one cache object. Coroutines are driven to completion by
 * runTask() or, where two must overlap, by waitUntil().
 */
#include "KalvoCompanion/shell/cache/MentorAPICache.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <qcoro/qcoronetworkreply.h>

#include <gtest/gtest.h>

using kalvo::MentorAPICache;
using testing_support::Peer;
using testing_support::runTask;

namespace {

class MentorAPICacheTests : public testing_support::TempDirTest {
protected:
    QString cacheDirectory() { return path(QStringLiteral("caches/API")); }

    // Takes the URL by value because a coroutine's reference parameter could dangle after a
    // suspension. The reply is declared after the manager, so it is destroyed first.
    static QCoro::Task<QJsonObject> fetchHits(QUrl url)
    {
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(co_await network.get(QNetworkRequest(url)));
        co_return QJsonDocument::fromJson(reply->readAll()).object();
    }
    // Looks the path up in the server's JSON object of counts; a path that is not listed gives 0.
    int hits(Peer& peer, const QString& filePath)
    {
        return runTask(fetchHits(peer.url(QStringLiteral("/__files/hits"))))[filePath].toInt();
    }
};

TEST_F(MentorAPICacheTests, entriesAreNamedByTheDigestOfTheWholeURL)
{
    MentorAPICache cache(cacheDirectory());
    // The constructor alone creates the folder, including its missing parent.
    EXPECT_TRUE(QFileInfo(cacheDirectory()).isDir());
    const QString folder = cache.cacheURL().toLocalFile();
    const struct {
        const char* url;
        QString fileName;
    } cases[] = {
        { "https://example.com/a/pic.png", QStringLiteral("d721c8fa17f48d9da58c92ac1674ec42.png") },
        { "https://example.com/a/avatar", QStringLiteral("8cda236488371662f6b351d43411436b") },
    };
    for (const auto& c : cases) {
        const QUrl local = cache.localFileURL(QUrl(QString::fromLatin1(c.url)));
        EXPECT_TRUE(local.isLocalFile());
        EXPECT_EQ(QFileInfo(local.toLocalFile()).fileName(), c.fileName) << c.url;
        EXPECT_EQ(QFileInfo(local.toLocalFile()).absolutePath() + QLatin1Char('/'), folder);
    }
    // The query is part of the digest; nothing is touched on disk.
    EXPECT_NE(cache.localFileURL(QUrl(QStringLiteral("https://example.com/p.jpg?v=1"))),
        cache.localFileURL(QUrl(QStringLiteral("https://example.com/p.jpg?v=2"))));
    EXPECT_TRUE(QDir(cacheDirectory()).isEmpty());
}

TEST_F(MentorAPICacheTests, downloadsOnceAndServesFromDiskWhenTheServerIsGone)
{
    auto peer = std::make_unique<Peer>(QStringLiteral("backend/server.py"));
    const QUrl remote = peer->url(QStringLiteral("/files/portrait.png"));
    QUrl first;
    {
        // This scope destroys the first cache, so the later one can learn of the entry from the
        // disk alone.
        MentorAPICache cache(cacheDirectory());
        first = runTask(cache.cachedFile(remote));
        EXPECT_EQ(first, cache.localFileURL(remote));
        QFile file(first.toLocalFile());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll().startsWith("\x89PNG"));
        // The second call finds the file and returns before any download starts, so both counts
        // stay at 1.
        EXPECT_EQ(runTask(cache.cachedFile(remote)), first);
        EXPECT_EQ(cache.downloadCount(), 1);
        EXPECT_EQ(hits(*peer, QStringLiteral("/files/portrait.png")), 1);
        // No temporary files are left beside the entries.
        EXPECT_EQ(QDir(cacheDirectory()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }
    peer.reset();
    // With the server stopped, a download attempt would throw, so success here means the file was
    // served from disk.
    MentorAPICache later(cacheDirectory());
    EXPECT_EQ(runTask(later.cachedFile(remote)), first);
    EXPECT_EQ(later.downloadCount(), 0);
}

TEST_F(MentorAPICacheTests, overlappingRequestsShareOneDownload)
{
    Peer peer(QStringLiteral("backend/server.py"));
    MentorAPICache cache(cacheDirectory());
    // Resolving a URL that is just a query keeps the path and sets the query. The delay holds the
    // first download open while the second request arrives.
    const QUrl remote = peer.url(QStringLiteral("/files/slow.png")).resolved(QUrl(QStringLiteral("?delay=300")));
    std::optional<QUrl> a;
    std::optional<QUrl> b;
    // The closures are named because a coroutine lambda reaches its captures through the closure
    // object, which must live until the task ends.
    auto first = [&]() -> QCoro::Task<> { a = co_await cache.cachedFile(remote); };
    auto second = [&]() -> QCoro::Task<> { b = co_await cache.cachedFile(remote); };
    // A QCoro task starts running at once, up to its first suspension. The first request is
    // therefore already registered as in flight when the second looks for it.
    auto taskA = first();
    auto taskB = second();
    // An assertion that ends the test, since the lines below dereference both optionals.
    ASSERT_TRUE(testing_support::waitUntil([&] { return a && b; }));
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(cache.downloadCount(), 1);
    EXPECT_EQ(hits(peer, QStringLiteral("/files/slow.png")), 1);
}

TEST_F(MentorAPICacheTests, errorRepliesAreNotCached)
{
    Peer peer(QStringLiteral("backend/server.py"));
    MentorAPICache cache(cacheDirectory());
    const QUrl remote = peer.url(QStringLiteral("/files/missing.png")).resolved(QUrl(QStringLiteral("?status=404")));
    // The second attempt shows that a failure is not remembered: the finished download has left
    // the in-flight map, so the server is asked again and its count reaches 2.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            (void)runTask(cache.cachedFile(remote));
            FAIL() << "expected an error";
        } catch (const platform::ErrorException& error) {
            EXPECT_EQ(error.error().code, 404);
        }
        EXPECT_FALSE(QFileInfo::exists(cache.localFileURL(remote).toLocalFile()));
        EXPECT_EQ(hits(peer, QStringLiteral("/files/missing.png")), attempt);
    }
    // Temporary names start with a dot, so the listing needs the Hidden filter to notice a
    // leftover.
    EXPECT_TRUE(QDir(cacheDirectory()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(MentorAPICacheTests, aPictureLargerThanItsBoundIsRefusedAndNotKept)
{
    Peer peer(QStringLiteral("backend/server.py"));
    MentorAPICache cache(cacheDirectory());
    // The second query carries a length of 2147483649, above the 33554432-byte bound and too big
    // for a signed 32-bit integer. The other run carries no length.
    for (const QString& query : { QString(), QStringLiteral("length=%1").arg((qint64(2) << 30) + 1) }) {
        SCOPED_TRACE(query.toStdString());
        QUrl remote = peer.url(QStringLiteral("/http/endless"));
        remote.setQuery(query);
        try {
            (void)runTask(cache.cachedFile(remote));
            // Unlike FAIL(), this does not return, so the remaining query is still tried.
            ADD_FAILURE() << "kept";
        } catch (const platform::ErrorException& error) {
            // Refusing aborts the reply, which sets a network error of its own. Code 5 comes back
            // because the size flag is checked before the status and that error.
            EXPECT_EQ(error.error().code, 5) << error.error().message.toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(cache.localFileURL(remote).toLocalFile()));
    }
    EXPECT_TRUE(QDir(cacheDirectory()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(MentorAPICacheTests, transportFailuresAndObstaclesAtTheEntryPath)
{
    Peer peer(QStringLiteral("backend/server.py"));
    MentorAPICache cache(cacheDirectory());

    // A directory standing at the entry's path: downloaded every time, and its URL returned.
    const QUrl remote = peer.url(QStringLiteral("/files/blocked.png"));
    const QString entry = cache.localFileURL(remote).toLocalFile();
    ASSERT_TRUE(QDir().mkpath(entry));
    // cachedFile() does not accept a directory as an entry, so it downloads. The final rename then
    // fails, but because something exists at the path the request still counts as a success.
    EXPECT_EQ(runTask(cache.cachedFile(remote)).toLocalFile(), entry);
    EXPECT_EQ(runTask(cache.cachedFile(remote)).toLocalFile(), entry);
    EXPECT_EQ(hits(peer, QStringLiteral("/files/blocked.png")), 2);
    EXPECT_TRUE(QFileInfo(entry).isDir());

    // Read before the stop, so the address below names a port the server has just left.
    const quint16 port = peer.port();
    peer.stop();
    const QUrl unreachable(QStringLiteral("http://127.0.0.1:%1/files/gone.png").arg(port));
    // No HTTP status arrives here, so the failure comes from the reply's own error instead of the
    // status check.
    EXPECT_THROW((void)runTask(cache.cachedFile(unreachable)), platform::ErrorException);
    EXPECT_FALSE(QFileInfo::exists(cache.localFileURL(unreachable).toLocalFile()));
}

} // namespace
