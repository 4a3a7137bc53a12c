#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

class QSslSocket;

namespace platform {

// One client WebSocket connection (RFC 6455) over a TCP or TLS socket. Written rather than using
// QWebSocket because it hides what the close frame held (no status becomes 1000, not
// 1005) and checks UTF-8 per fragment, refusing valid messages split inside a character.
//
// Text messages are checked for UTF-8 once whole (1007 otherwise); a message over the maximum
// closes with 1009; a protocol violation by the server closes with 1002. No extensions are
// offered. Lives on the thread that creates it.
class WebSocketConnection : public QObject {
    Q_OBJECT

public:
    explicit WebSocketConnection(QObject* parent = nullptr);
    ~WebSocketConnection() override;

    void setSslConfiguration(const QSslConfiguration& configuration);
    void setMaximumMessageSize(quint64 bytes) { m_maximumMessageSize = bytes; }

    // Starts the TCP connection and the opening handshake (ws or wss URLs only).
    void open(const QNetworkRequest& request);
    // Sends a close frame with `code` and ends the connection when the server answers.
    void close(int code);
    // Drops the connection at once.
    void abort();
    // The payload bytes written, or -1 unless connected.
    qint64 sendTextMessage(const QString& text);

    QAbstractSocket::SocketState state() const { return m_state; }
    // The first close status sent or received: 1005 for a close frame without one, 0 when no
    // close frame was exchanged.
    int closeCode() const { return m_closeCode; }
    QString closeReason() const { return m_closeReason; }
    QAbstractSocket::SocketError error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    QString subprotocol() const { return m_subprotocol; }

signals:
    void connected();
    void disconnected();
    // Emitted when this side sends its close frame (also when answering the server's).
    void aboutToClose();
    void stateChanged(QAbstractSocket::SocketState state);
    void textMessageReceived(const QByteArray& message);
    void binaryMessageReceived(const QByteArray& message);
    void errorOccurred(QAbstractSocket::SocketError error);

private:
    void setState(QAbstractSocket::SocketState state);
    void fail(QAbstractSocket::SocketError error, const QString& text);
    void sendHandshake();
    void readHandshake();
    void readFrames();
    // False when the frame ended the connection.
    bool handleFrame(bool final, int opcode, QByteArray payload);
    void sendFrame(int opcode, const QByteArray& payload);
    void sendClose(int code, const QString& reason);
    void closeForViolation(int code, const QString& reason);
    void socketDisconnected();

    QSslSocket* m_socket = nullptr;
    QNetworkRequest m_request;
    QByteArray m_key;
    QByteArray m_buffer;
    QByteArray m_message;
    int m_messageOpcode = 0; // 0 when no fragmented message is open
    quint64 m_maximumMessageSize = 1024 * 1024;
    QAbstractSocket::SocketState m_state = QAbstractSocket::UnconnectedState;
    bool m_handshakeDone = false;
    bool m_closeSent = false;
    bool m_closeReceived = false;
    int m_closeCode = 0;
    QString m_closeReason;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
    QString m_subprotocol;
};

} // namespace platform
