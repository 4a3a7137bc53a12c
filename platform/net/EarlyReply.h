#pragma once

// An upload's verdict before its body: what a server answers to a request's head alone.
//
// The network stack does not read a reply while it still sends a request's body, so a server
// that refuses an upload at once (413 for a body too large) and closes the connection leaves the
// upload with no status at all. Asking again with the head alone and "Expect: 100-continue"
// brings the refusal, with the server's reason, before any byte of the body; the body is never
// sent, so nothing is stored or changed.

#include "HttpResponse.h"
#include "platform/core/CancelToken.h"

#include <QByteArray>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

// Sends the head of a `method` request to `url` announcing a body of `contentLength` bytes,
// with `headers` (names and values without line breaks), and reads the final reply the server
// gives before the body. None when it closes or stays silent without a final reply within
// `timeout` (within a second of asking for the body with a 100 Continue), or cannot be reached,
// and at once when `token` is cancelled. The reply is read within bounds: its head up to 16 KiB,
// its body up to 16 KiB (a longer body is cut). Main thread.
QCoro::Task<std::optional<HttpResponse>> replyBeforeBody(QUrl url, QByteArray method,
    std::vector<std::pair<QByteArray, QByteArray>> headers, qint64 contentLength,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), CancelToken token = {});

} // namespace platform
