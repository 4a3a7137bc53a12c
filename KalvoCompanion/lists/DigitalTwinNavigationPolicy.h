#pragma once

#include <QUrl>

namespace kalvo {

// What the digital-twin window's web view does with a navigation of its page. Apart from the
// rest of the navigation so that the web window module takes nothing else of the program.
struct DigitalTwinNavigationPolicy {
    enum class Decision { cancel, allow, openExternally, handleDeepLink };

    // No address: cancel; the application's own scheme: handed to the deep-link task; anything else
    // loads in its frame, or, asking for a new window, goes to the default browser.
    static Decision decide(const QUrl& url, bool hasTargetFrame);
};

} // namespace kalvo
