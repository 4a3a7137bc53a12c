#pragma once

#include "HttpError.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <optional>

namespace platform {

// One running reply of HttpClient: watches inactivity, cancellation and the reply's head, and
// either buffers the body or cuts it into lines. Lives on the thread of its QNetworkAccessManager.
class HttpTransfer : public QObject {
    Q_OBJECT

public:
    enum class Mode { buffered, lines };

    // Takes ownership of `reply`.
    HttpTransfer(QNetworkReply* reply, const HttpRequest& request, const CancelToken& token, Mode mode);
    ~HttpTransfer() override;

    bool hasHead() const { return m_hasHead; }
    bool isFinished() const { return m_finished; }
    // Status, headers and URL (no body).
    HttpResponse head() const;
    // The whole reply once finished; throws the failure.
    HttpResponse response() const;
    const std::optional<HttpError>& failure() const { return m_failure; }
    Channel<QByteArray> lines() const { return m_lines; }

    // Deletes the transfer later on its own thread; for shared_ptr owners.
    static void release(HttpTransfer* transfer);

signals:
    // The head arrived, or the transfer finished (with or without one).
    void progressed();

private:
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void onInactive();
    void cancel();
    void splitLines();
    void refuseAsTooLarge();
    void touch();
    HttpError classify() const;

    QPointer<QNetworkReply> m_reply;
    QByteArray m_method;
    Mode m_mode;
    qint64 m_maximumBytes;
    QTimer m_inactivity;
    QTimer m_deadline;
    CancelToken::Registration m_cancelRegistration;
    bool m_hasHead = false;
    bool m_finished = false;
    bool m_timedOut = false;
    bool m_cancelled = false;
    bool m_tooLarge = false;
    int m_statusCode = 0;
    QByteArray m_body;
    QByteArray m_pendingLine;
    bool m_skipLineFeed = false;
    std::optional<HttpError> m_failure;
    Channel<QByteArray> m_lines;
};

} // namespace platform
