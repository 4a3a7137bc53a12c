#pragma once

#include "SoftwareVersion.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QUrl>

#include <optional>

namespace kalvo {

// The update feed: one JSON object naming the newest release,
//     {"version": "1.4.2", "url": "https://example.com/releases/1.4.2"}
// "version" is required; "url", the release's page, is optional.
struct UpdateFeed {
    static constexpr const char* errorDomain = "UpdateFeed";
    // A feed larger than this is no feed.
    static constexpr qsizetype maximumBytes = 64 * 1024;

    SoftwareVersion version;
    // The page to open in the browser; none when the feed gives none, or one that is not a whole
    // https address (anything else is never opened).
    std::optional<QUrl> pageURL;
    // The feed named a page that may not be opened.
    bool pageRefused = false;

    // The feed, or an error of errorDomain whose message says what is wrong with it.
    static platform::Result<UpdateFeed> decode(const QByteArray& body);
};

} // namespace kalvo
