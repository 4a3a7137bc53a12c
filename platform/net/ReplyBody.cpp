/*
 * Drains a reply by skipping the bytes of each arrival, and aborts it once the running total
 * exceeds the limit.
 */
#include "ReplyBody.h"

#include <QNetworkReply>

#include <memory>

namespace platform {

void discardReplyBody(QNetworkReply* reply, qint64 maximumBytes)
{
    reply->setReadBufferSize(maximumBytes);
    // The count sits behind a shared_ptr because a lambda's own captures are const.
    QObject::connect(
        reply, &QNetworkReply::readyRead, reply, [reply, maximumBytes, received = std::make_shared<qint64>(0)] {
            *received += reply->skip(reply->bytesAvailable());
            if (*received > maximumBytes)
                reply->abort();
        });
}

} // namespace platform
