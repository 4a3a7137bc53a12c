#include "AISSDKWebLogin.h"

#include "WebLoginHost.h"
#include "platform/core/Logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace kalvo {

namespace {

std::optional<WebLoginProvider>& provider()
{
    static std::optional<WebLoginProvider> instance;
    return instance;
}

} // namespace

std::optional<WebLoginProvider> loadWebLoginModule()
{
    const platform::Logger logger("AISSDKWebLogin");
    // Only the module installed beside the executable, never one found on a search path.
    QLibrary module(QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(webLoginModuleName)));
    module.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!module.load()) {
        logger.logError(QStringLiteral("The web login cannot be loaded: ") + module.errorString());
        return std::nullopt;
    }
    auto entry = reinterpret_cast<WebLoginModuleEntry>(module.resolve(webLoginModuleEntry));
    const WebLoginProvider* loaded = entry ? entry() : nullptr;
    if (!loaded) {
        logger.logError(QStringLiteral("The web login module has no entry point"));
        return std::nullopt;
    }
    // Kept loaded for the rest of the run: QLibrary's destructor leaves the module mapped.
    return *loaded;
}

void registerWebLoginProvider(WebLoginProvider value)
{
    provider() = std::move(value);
}

const WebLoginProvider& webLoginProvider()
{
    if (!provider())
        provider() = WebLoginHost::provider();
    return *provider();
}

bool isWebLoginLoaded()
{
    return provider().has_value();
}

} // namespace kalvo
