#pragma once

#include "AISSDKError.h"
#include "platform/core/Json.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kalvo {

// The login page's own process: the program started again with `argument`. It loads the web
// login module and shows the page in a window that the program embeds in its login window, so
// the web engine and its helper processes never enter the program and all end with the page.
//
// It talks to the program in JSON objects, one a line. From the program, on standard input:
//   {"login": {"endpoint", "callback", "state"}}  the attempt's page (first, once)
//   {"clearWebsiteData": true}                     forget the page's cookies and site data
//   the end of the input                           quit
// To the program, on standard output (other output there is not JSON and is skipped):
//   {"window": <X window id>}                      the page's window (shown off every screen), to
//                                                  embed; again when the toolkit makes it anew
//   {"code": "..."}                                the redirect's authorization code
//   {"error": {"case", "domain"?, "code"?, "message"?}}  the page ended the login (refused, ...)
class WebLoginPageProcess {
public:
    static constexpr const char* argument = "--web-login-page";

    static bool isRequested(int argc, char** argv);
    // Runs the page process to its end; its exit status.
    static int run(int argc, char** argv);

    // An error the page reports, and back. Payload-free cases and internal errors cross; any
    // other case arrives as `unknown`.
    static platform::json::Json encodeError(const AISSDKError& error);
    static AISSDKError decodeError(const platform::json::Json& value);
};

} // namespace kalvo
