// A bounded GET against a server on 127.0.0.1 that answers each path with scripted bytes, written
// in pieces a few milliseconds apart (cut inside lines, inside the head and the chunks) and then
// closes: the head and the body must come out whole however the bytes arrive, through redirects,
// and every fault of the reply's framing must end the transfer.
#include "platform/net/BoundedGet.h"
#include "testing/EventLoopWait.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

using platform::BoundedGet;

namespace {

using Script = std::map<QByteArray, std::vector<QByteArray>>;

// Serves each connection one request on the test's own event loop. A path absent from the script
// has no pieces, so its connection is closed without an answer.
class ScriptedServer {
public:
    explicit ScriptedServer(Script script)
        : m_script(std::move(script))
    {
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
        // No port is given, so the system picks a free one, and url() reads it back.
        m_server.listen(QHostAddress::LocalHost);
    }

    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    // Paths in the order their request heads came whole, repeats included.
    std::vector<QByteArray> requested;

private:
    void serve(QTcpSocket* socket)
    {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Shared with the slot below, because a request may need several reads to arrive.
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
            const bool hadHead = request->contains("\r\n\r\n");
            *request += socket->readAll();
            // Goes on only in the read that completes the head, so further bytes can't start a
            // second reply.
            if (hadHead || !request->contains("\r\n\r\n"))
                return;
            // "GET /video HTTP/1.1" gives "/video".
            const QByteArray path = request->split(' ').value(1);
            requested.push_back(path);
            auto* timer = new QTimer(socket);
            // The slot owns its pieces and position, so connections don't disturb each other. The
            // timer is the socket's child and ends with it.
            QObject::connect(
                timer, &QTimer::timeout, socket, [socket, timer, pieces = m_script[path], next = size_t(0)]() mutable {
                    // One tick after the last piece, the server closes. Bodies without a length
                    // need this as their end, and cut ones meet it as their fault.
                    if (next == pieces.size()) {
                        timer->stop();
                        socket->disconnectFromHost();
                        return;
                    }
                    socket->write(pieces[next++]);
                    // Hands the piece to the system now, so that it isn't joined with the next one
                    // in Qt's buffer.
                    socket->flush();
                });
            timer->start(5);
        });
    }

    QTcpServer m_server;
    Script m_script;
};

} // namespace

// Each case runs its own server and transfer, then expects either the whole body or a transport
// failure whose message contains the given text.
TEST(BoundedGet, RepliesComeWholeFromPiecesAndFramingFaultsEndThem)
{
    // Cut inside a field name, between \r and \n, and inside the body. The length 11 is "hello"
    // plus " world", 5 + 6.
    const std::vector<QByteArray> plain = { "HTTP/1.1 200 OK\r\nCont", "ent-Length: 11\r", "\n\r\nhello", " world" };
    // 70000 bytes pass the 65536-byte bound of the head by themselves.
    const QByteArray longField = "X-Pad: " + QByteArray(70'000, 'f') + "\r\n";
    struct Case {
        const char* name;
        Script script;
        qint64 bufferBytes;
        QByteArray body;
        // A text of the failure, or none for a body read whole.
        const char* failure = nullptr;
        // True when closing the connection marks the body's end, as there is neither a length nor
        // chunks.
        bool endedWithConnection = false;
    };
    const Case cases[] = {
        { "a length", { { "/video", plain } }, 1 << 20, "hello world" },
        { "a length, through a buffer of 3 bytes", { { "/video", plain } }, 3, "hello world" },
        { "an interim answer, then chunks with extensions and a trailer",
            { { "/video",
                { "HTTP/1.1 100 Continue\r\n\r", "\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r",
                    "\nhel", "lo\r\n6\r\n world\r\n0", "\r\nX-Sum: 1\r\n", "\r\n" } } },
            3, "hello world" },
        { "a relative redirect",
            { { "/video", { "HTTP/1.1 302 Found\r\nLocation: /moved/video\r\nContent-Length: 3\r\n\r\nabc" } },
                { "/moved/video", plain } },
            1 << 20, "hello world" },
        { "no length, no chunks", { { "/video", { "HTTP/1.0 200 OK\r\n\r\nab", "c" } } }, 1 << 20, "abc", nullptr,
            true },
        { "a chunk longer than its size",
            { { "/video", { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n" } } },
            1 << 20, {}, "longer than its size" },
        { "a chunk size with 0x",
            { { "/video", { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n" } } },
            1 << 20, {}, "size is not a number" },
        { "chunks cut before the last one",
            { { "/video", { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" } } }, 1 << 20, {},
            "closed after 5 bytes" },
        { "two lengths", { { "/video", { "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd" } } },
            1 << 20, {}, "two lengths" },
        { "a head past its bound", { { "/video", { "HTTP/1.1 200 OK\r\n", longField, "\r\n" } } }, 1 << 20, {},
            "longer than 65536 bytes" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        BoundedGet::Options options;
        options.url = server.url("/video");
        options.bufferBytes = c.bufferBytes;
        BoundedGet transfer(options);
        // A slow reader, one byte a millisecond: the socket keeps more than the body has room for.
        QByteArray body;
        // Declared after the transfer and body its slot uses, so it is destroyed before them.
        QTimer reader;
        QObject::connect(&reader, &QTimer::timeout, [&] {
            // Holds at each tick, not just at the end: with a 3-byte buffer, 11 bytes must pass
            // without more than 3 waiting.
            EXPECT_LE(transfer.bytesAvailable(), c.bufferBytes);
            body += transfer.read(1);
        });
        reader.start(1);
        transfer.start();
        // Finishing isn't enough, since unread bytes may remain for the slow reader. The 10
        // seconds turn a stalled transfer into a failed test.
        ASSERT_TRUE(testing_support::runEventsUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10),
            [&] { return transfer.isFinished() && transfer.bytesAvailable() == 0; }));
        if (c.failure) {
            ASSERT_TRUE(transfer.failure());
            EXPECT_EQ(transfer.failure()->kind(), platform::HttpError::Kind::transport);
            EXPECT_TRUE(transfer.failure()->message().contains(c.failure))
                << transfer.failure()->description().toStdString();
            // A failed transfer may have delivered part of its body, so the body isn't compared.
            continue;
        }
        // The streamed text is evaluated only if the assertion fails, so failure() is dereferenced
        // only when there is one.
        ASSERT_FALSE(transfer.failure()) << transfer.failure()->description().toStdString();
        EXPECT_EQ(transfer.statusCode(), 200);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(transfer.endedWithConnection(), c.endedWithConnection);
        // The server fills its own copy of the script, so the case still lists just the expected
        // paths: two for the redirect, one otherwise.
        EXPECT_EQ(server.requested.size(), c.script.size()) << "one request for each path";
    }
}
