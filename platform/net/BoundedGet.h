#pragma once

#include "ChunkDecoder.h"
#include "HttpError.h"
#include "HttpReplyHead.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <optional>

namespace platform {

// An HTTP/1.1 GET whose body comes off the socket only as fast as its reader takes it: the socket
// holds at most `bufferBytes` read from the network and the decoded body at most as much again,
// whatever the server sends or announces, and everything runs on the calling thread (no transfer
// thread fills a queue meanwhile). The head is bounded in size and in time; redirects are
// followed (never from https down to http); the body is asked for without compression and read
// by its Content-Length, its chunks, or to the connection's end. Used on one thread.
class BoundedGet : public QObject {
    Q_OBJECT

public:
    struct Options {
        QUrl url;
        std::optional<QSslConfiguration> tls; // default: the system's CA store
        qint64 bufferBytes = 1024 * 1024;
        int headTimeoutMs = 60'000; // from the start until the head is whole
        int inactivityTimeoutMs = 60'000; // without a byte while the reader waits
        int maximumRedirects = 5;
    };
    static constexpr qsizetype maximumHeadBytes = HttpReplyHead::maximumBytes;

    explicit BoundedGet(Options options, QObject* parent = nullptr);
    ~BoundedGet() override;

    void start();
    // Ends the transfer; it fails as cancelled unless it had ended.
    void abort();

    bool hasHead() const { return m_hasHead; }
    int statusCode() const { return m_status; }
    // The announced length, or -1.
    qint64 contentLength() const { return m_length; }
    bool isChunked() const { return m_chunked; }
    // The value of a head field (names compare case-insensitively), or nothing.
    std::optional<QByteArray> header(const QByteArray& name) const;

    // The body's next bytes, at most `maximum`; fewer (or none) while more are on their way.
    QByteArray read(qint64 maximum);
    qint64 bytesAvailable() const { return m_body.size(); }
    // The body ended (read it out first) or the transfer failed.
    bool isFinished() const { return m_finished; }
    const std::optional<HttpError>& failure() const { return m_failure; }
    // A body without length or chunks ends with its connection, which is all that tells its end.
    bool endedWithConnection() const { return m_endedWithConnection; }

signals:
    // The head arrived, body bytes wait, or the transfer finished.
    void progressed();

private:
    void connectTo(const QUrl& url);
    void closeSocket();
    void onConnected();
    void pump();
    bool readHead();
    bool decodeChunks();
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void fail(HttpError error);
    void finish();
    void touch();

    Options m_options;
    QUrl m_url;
    int m_redirects = 0;
    QPointer<QAbstractSocket> m_socket;
    QTimer m_headTimer;
    QTimer m_inactivity;
    // The head of the current connection's reply.
    HttpReplyHead m_head;
    bool m_hasHead = false;
    int m_status = 0;
    qint64 m_length = -1;
    bool m_chunked = false;
    qint64 m_received = 0;
    ChunkDecoder m_chunks;
    QByteArray m_body;
    bool m_finished = false;
    bool m_endedWithConnection = false;
    std::optional<HttpError> m_failure;
};

} // namespace platform
