#pragma once

#include "AISSDKAPIClient.h"

#include <functional>

namespace kalvo {

// Where the embedded web login comes from. The program loads it from a module beside its
// executable the first time a login page is needed: the web engine (and the GPU context it sets
// up at start) stays out of the process until then. A build that links the web login in
// registers it instead.
struct WebLoginProvider {
    AISSDKAPIClient::WebLoginFactory make;
    std::function<void()> clearWebsiteData;
};

void registerWebLoginProvider(WebLoginProvider provider);
// The registered provider, else the module's (loaded now); a provider with empty members when
// neither is there.
const WebLoginProvider& webLoginProvider();
// True once a provider is in use: without one there is no web data to clear.
bool isWebLoginLoaded();

// The module's file name, and its one entry point.
inline constexpr const char* webLoginModuleName = "KalvoWebLogin";
inline constexpr const char* webLoginModuleEntry = "kalvo_web_login_provider";
using WebLoginModuleEntry = const WebLoginProvider* (*)();

} // namespace kalvo
