// An upload's verdict before its body, against servers on 127.0.0.1 that answer a request's
// head in each way a server may: a refusal before the body, a request for the body, silence, a
// closed connection; over TLS too.
#include "platform/net/EarlyReply.h"
#include "testing/CoroutineRunner.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace std::chrono_literals;
using testing_support::runTask;

// Reads each request's head and answers it through `answer`; keeps every byte that came.
class HeadServer {
public:
    // The handlers capture this, so the object must stay where it was built. The signal comes once
    // a socket is in the server's queue, which for a QSslServer is after the TLS handshake, so the
    // same code serves both kinds.
    HeadServer(std::unique_ptr<QTcpServer> server, std::function<void(QTcpSocket&)> answer)
        : m_server(std::move(server))
        , m_answer(std::move(answer))
    {
        QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                // The socket is also the context object, so the handler goes away with it.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The blank line may be split between two reads, so the search covers all
                    // bytes so far and not just the new ones. Comparing before and after the
                    // append makes the answer go out once. As received is shared by all
                    // connections, a second connection to the same server would get no answer.
                    const bool hadHead = received.contains("\r\n\r\n");
                    received += socket->readAll();
                    if (!hadHead && received.contains("\r\n\r\n"))
                        m_answer(*socket);
                });
            }
        });
        // No port is given, so the system picks a free one, which url() reads back; url() is
        // therefore of use only after this call.
        m_server->listen(QHostAddress::LocalHost);
    }
    QUrl url(const char* scheme = "http") const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/uploads/file-1?sig=abc")
                        .arg(QString::fromLatin1(scheme))
                        .arg(m_server->serverPort()));
    }

    QByteArray received;

private:
    std::unique_ptr<QTcpServer> m_server;
    std::function<void(QTcpSocket&)> m_answer;
};

// With close set, the connection ends after the reply: disconnectFromHost() first lets the pending
// bytes go out. Without it the socket stays open, so the client has to find the reply's end by
// itself or give up waiting.
std::function<void(QTcpSocket&)> replying(QByteArray reply, bool close = true)
{
    return [reply, close](QTcpSocket& socket) {
        socket.write(reply);
        if (close)
            socket.disconnectFromHost();
    };
}

// The length is only announced, as no body is handed over. 5242880001 is above 4294967296, so a
// length squeezed into 32 bits would show up in the request's head.
std::optional<platform::HttpResponse> ask(const QUrl& url, std::chrono::milliseconds timeout = 5s)
{
    return runTask(platform::replyBeforeBody(url, "PUT", { { "x-ms-blob-type", "BlockBlob" } }, 5242880001, timeout));
}

TEST(EarlyReply, TheServersAnswerBeforeTheBodyAndNoByteOfTheBody)
{
    // Longer than the 16 KiB that are kept of a body: the case below expects the first 16384 of
    // these 100000 bytes.
    const QByteArray longMessage(100000, 'x');
    // An empty status means that no verdict is expected. That is the result for a server that asks
    // for the body, says nothing, hangs up or does not speak HTTP. A 100 or 103 is no verdict
    // either, but a final reply behind it is, as the cases with two heads in one write show.
    const struct {
        const char* name;
        std::function<void(QTcpSocket&)> answer;
        std::optional<int> status;
        QByteArray body;
    } cases[] = {
        { "a refusal, then closed",
            replying("HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 21\r\n"
                     "x-ms-error-code: RequestBodyTooLarge\r\n\r\nThe body is too large"),
            413, "The body is too large" },
        { "a refusal on a connection kept open",
            replying("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nNo SAS", false), 403, "No SAS" },
        { "a chunked refusal after an interim reply",
            replying("HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
            400, "hello world" },
        { "a long message, cut", replying("HTTP/1.1 413 Too Large\r\n\r\n" + longMessage), 413,
            longMessage.left(16 * 1024) },
        { "the body asked for", replying("HTTP/1.1 100 Continue\r\n\r\n", false), std::nullopt, {} },
        { "the body asked for, then refused anyway",
            replying("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Too Large\r\nContent-Length: 4\r\n\r\nNope"), 413,
            "Nope" },
        { "silence", [](QTcpSocket&) {}, std::nullopt, {} },
        { "closed without a word", [](QTcpSocket& socket) { socket.disconnectFromHost(); }, std::nullopt, {} },
        { "not HTTP", replying("SSH-2.0-OpenSSH_9.2\r\n\r\n"), std::nullopt, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadServer server(std::make_unique<QTcpServer>(), c.answer);
        // The shorter limit matters for servers that keep the connection open without a final
        // reply, such as the silent one.
        const auto reply = ask(server.url(), 1s);
        // Ends the test on a mismatch, so that the expected status may be dereferenced below
        // whenever there is a reply.
        ASSERT_EQ(reply.has_value(), c.status.has_value());
        if (reply) {
            EXPECT_EQ(reply->statusCode, *c.status);
            EXPECT_EQ(reply->body, c.body);
        }
        // The head as an upload's, announcing the body, and nothing after it.
        EXPECT_TRUE(server.received.startsWith("PUT /uploads/file-1?sig=abc HTTP/1.1\r\n"))
            << server.received.left(200).toStdString();
        // The Host line is checked without its port, which differs from run to run.
        for (const char* line : { "Host: 127.0.0.1:", "x-ms-blob-type: BlockBlob\r\n", "Content-Length: 5242880001\r\n",
                 "Expect: 100-continue\r\n" })
            EXPECT_TRUE(server.received.contains(line)) << line;
        EXPECT_TRUE(server.received.endsWith("\r\n\r\n"));
    }
    EXPECT_EQ(ask(QUrl(QStringLiteral("http://127.0.0.1:1/uploads/x"))), std::nullopt) << "nothing listens";
    // A scheme other than HTTP gives no reply, just like a server that cannot be reached.
    EXPECT_EQ(ask(QUrl(QStringLiteral("ftp://127.0.0.1/x"))), std::nullopt);
}

TEST(EarlyReply, OverTlsTheRefusalComesFromATrustedServerOnly)
{
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "no TLS backend";
    QTemporaryDir directory;
    const QString key = directory.filePath("key.pem");
    const QString certificate = directory.filePath("cert.pem");
    QProcess openssl;
    openssl.start("openssl",
        { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
            certificate, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1" });
    // Also false when the program could not be started, so a machine without openssl fails here
    // and not later on.
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0);
    QFile keyFile(key);
    QFile certificateFile(certificate);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certificateFile.open(QIODevice::ReadOnly));
    const QSslCertificate serverCertificate(certificateFile.readAll());
    QSslConfiguration serving = QSslConfiguration::defaultConfiguration();
    // The algorithm named here must match the key made above, or the key would not load.
    serving.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    serving.setLocalCertificate(serverCertificate);
    // HeadServer takes ownership of its server, so each use needs a new one with the same
    // configuration.
    auto tlsServer = [&] {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(serving);
        return server;
    };
    const auto refusal = replying("HTTP/1.1 413 Too Large\r\nContent-Length: 8\r\n\r\nToo long");

    // Not trusted: no answer is taken from it.
    {
        // The same refusal is sent in both halves of the test, so trust in the certificate is the
        // only thing that differs.
        HeadServer server(tlsServer(), refusal);
        EXPECT_EQ(ask(server.url("https"), 5s), std::nullopt);
    }
    // The default configuration holds for the whole process, so the old one is kept to be put
    // back.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(serverCertificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    HeadServer server(tlsServer(), refusal);
    const auto reply = ask(server.url("https"), 5s);
    // Restored before the first assertion, since a failing ASSERT returns from the test and would
    // leave the certificate trusted for the tests that follow.
    QSslConfiguration::setDefaultConfiguration(original);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusCode, 413);
    EXPECT_EQ(reply->body, "Too long");
    // These two fields and the blank line close the head, so neither a further field nor a body
    // byte came after them.
    EXPECT_TRUE(server.received.endsWith("Expect: 100-continue\r\nConnection: close\r\n\r\n"));
}

} // namespace
