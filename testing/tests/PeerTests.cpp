#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/SpawnedProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

using testing_support::Peer;
using testing_support::runTask;

namespace {

QCoro::Task<QByteArray> post(QUrl url, QByteArray body)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    co_await reply.get();
    co_return reply->readAll();
}

} // namespace

TEST(PeerLauncher, StartsEchoesAndStops)
{
    Peer peer(QStringLiteral("backend/server.py"));
    ASSERT_TRUE(peer.isRunning());
    ASSERT_NE(peer.port(), 0);

    const auto reply = runTask(post(peer.url(QStringLiteral("/echo")), R"({"hello":"world"})"));
    const auto echoed = QJsonDocument::fromJson(reply).object();
    EXPECT_EQ(echoed.value("method").toString(), "POST");
    EXPECT_EQ(echoed.value("body").toString(), R"({"hello":"world"})");

    peer.stop();
    EXPECT_FALSE(peer.isRunning());
}

TEST(SpawnedProgram, CollectsAllOutputAndTheExitCodeAndEndsWhatOutlivesItsTime)
{
    using testing_support::runProgram;
    // More than a pipe holds: the output must be read while the program runs.
    const auto large = runProgram(
        QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("head -c 300000 /dev/zero; exit 3") });
    ASSERT_TRUE(large);
    EXPECT_EQ(large->exitCode, 3);
    EXPECT_EQ(large->output.size(), 300000);

    EXPECT_FALSE(runProgram(QStringLiteral("no-such-program-anywhere"), {}));
    EXPECT_FALSE(runProgram(QStringLiteral("/bin/sleep"), { QStringLiteral("30") }, std::chrono::milliseconds(200)))
        << "killed at its time, not waited for";

    testing_support::SpawnedProcess echo;
    ASSERT_TRUE(echo.start(QStringLiteral("cat"), {}));
    ASSERT_TRUE(echo.write("one line\n"));
    ASSERT_TRUE(echo.waitForReadyRead(std::chrono::seconds(10)));
    EXPECT_EQ(echo.readLine(), "one line\n");
    echo.closeWriteChannel();
    EXPECT_TRUE(echo.waitForFinished(std::chrono::seconds(10)));
    EXPECT_EQ(echo.exitCode(), 0);
}
