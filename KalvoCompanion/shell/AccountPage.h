#pragma once

#include <QUrl>

#include <functional>

namespace kalvo {

// Whether a page of the product may be handed to the browser: https with a host, or plain http on
// a loopback host (a service on this machine, as a native program's login redirect is); never
// another scheme, a page without a host, or an address carrying a user name.
bool isBrowserPage(const QUrl& page);

// Every menu item that opens the account page comes here: the page goes to `open`, or the user is
// told why it cannot (and nothing opens).
void openAccountPage(const QUrl& page, const std::function<void(const QUrl&)>& open);

} // namespace kalvo
