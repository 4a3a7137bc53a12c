// The navigation policy alone: the web window module compiles it in, with nothing else of the
// program.
#include "DigitalTwinNavigationPolicy.h"

#include "KalvoCompanion/shell/DeeplinkParser.h"

namespace kalvo {

DigitalTwinNavigationPolicy::Decision DigitalTwinNavigationPolicy::decide(const QUrl& url, bool hasTargetFrame)
{
    if (url.isEmpty())
        return Decision::cancel;
    if (url.scheme() == QLatin1String(DeeplinkParser::scheme))
        return Decision::handleDeepLink;
    return hasTargetFrame ? Decision::allow : Decision::openExternally;
}

} // namespace kalvo
