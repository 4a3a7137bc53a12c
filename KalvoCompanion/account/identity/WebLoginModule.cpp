// The web login as a module the program loads on first use (see AISSDKWebLogin.h).
#include "AISSDKWebLogin.h"
#include "AISSDKWebViewController.h"

namespace QtWebEngineCore {
// Sets up the OpenGL context the web engine shares with the application. Linked in, the web
// engine does this as the application starts; loaded later, it must be asked.
Q_DECL_IMPORT void initialize();
} // namespace QtWebEngineCore

extern "C" Q_DECL_EXPORT const kalvo::WebLoginProvider* kalvo_web_login_provider()
{
    static const kalvo::WebLoginProvider provider = [] {
        QtWebEngineCore::initialize();
        return kalvo::AISSDKWebViewController::provider();
    }();
    return &provider;
}
