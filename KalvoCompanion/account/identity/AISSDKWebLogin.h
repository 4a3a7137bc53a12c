#pragma once

#include "AISSDKAPIClient.h"

#include <functional>
#include <optional>

namespace kalvo {

// Where the embedded web login comes from. The program shows it in a process of its own (see
// WebLoginHost), which loads it from a module beside the executable: the web engine (and the GPU
// context and helper processes it sets up) never enters the program. A build that links the web
// login in (tests) registers it instead and shows it in the same process.
struct WebLoginProvider {
    AISSDKAPIClient::WebLoginFactory make;
    // The page alone, for the page's process: the redirect's authorization code goes to `onCode`
    // instead of being exchanged there.
    std::function<GeneralAuth::WebViewController*(std::shared_ptr<const AISSDKCallbackEndpoint> endpoint,
        std::function<void(const QString& code)> onCode, AISSDKAPIClient::WebLoginResultHandler handler)>
        makePage;
    std::function<void()> clearWebsiteData;
};

void registerWebLoginProvider(WebLoginProvider provider);
// The registered provider, else the one that shows the page in a process of its own.
const WebLoginProvider& webLoginProvider();
// True once a provider is in use: without one there is no web data to clear.
bool isWebLoginLoaded();
// The module beside the executable, loaded now (the page's process); nothing when it cannot be.
std::optional<WebLoginProvider> loadWebLoginModule();

// The module's file name, and its one entry point.
inline constexpr const char* webLoginModuleName = "KalvoWebLogin";
inline constexpr const char* webLoginModuleEntry = "kalvo_web_login_provider";
using WebLoginModuleEntry = const WebLoginProvider* (*)();

} // namespace kalvo
