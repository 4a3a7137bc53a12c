#pragma once

#include "KalvoCompanion/account/backend/MentorAPIManaging.h"
#include "KalvoCompanion/lists/DigitalTwinNavigationPolicy.h"

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace kalvo {

// What the digital-twin window's web view does with a navigation of its page.
class DigitalTwinNavigation {
public:
    using Decision = DigitalTwinNavigationPolicy::Decision;
    using DeepLinkHandler = std::function<QCoro::Task<>(std::vector<MentorAPIManaging::DeepLink>)>;

    // "generate-twin?platform=macos" under the account web application (the configured one, or
    // the one whose root is given).
    static QUrl pageURL();
    static QUrl pageURL(const QString& webApplicationRoot);

    static Decision decide(const QUrl& url, bool hasTargetFrame)
    {
        return DigitalTwinNavigationPolicy::decide(url, hasTargetFrame);
    }

    // Parses the link and has the companions facade carry it out. Answers whether the window
    // should close (a "start" link that succeeded); failures print "Failed to parse the deep
    // link: " and the error, and leave the window open.
    static QCoro::Task<bool> handleDeepLink(QString url, DeepLinkHandler handler);
};

} // namespace kalvo
