#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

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
