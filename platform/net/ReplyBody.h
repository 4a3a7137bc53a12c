#pragma once

#include <QtGlobal>

class QNetworkReply;

namespace platform {

// For a reply whose status alone counts (an upload's, a report's): its body is dropped as it
// comes, at most `maximumBytes` held at a time, and one that goes on past that ends the reply.
void discardReplyBody(QNetworkReply* reply, qint64 maximumBytes);

} // namespace platform
