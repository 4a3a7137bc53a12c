#pragma once

#include "LiveSessionVocabulary.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kalvo::live {

// The debug-log text of one WebSocket message, or nothing when the options leave it out:
// the arrow ("<--" in, "-->" out), the JSON pretty-printed with sorted keys, the arrow again.
// Audio and video payloads are shown only with the media option, as "<Base64: N symbols>".
std::optional<QString> formatLiveMessageLog(
    Service service, LoggingOptions options, const QByteArray& message, bool isIncoming);

} // namespace kalvo::live
