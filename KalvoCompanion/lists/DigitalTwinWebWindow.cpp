/*
 * Holds the process's one digital-twin window provider and turns requests to show or close the
 * window into calls on it. A provider gets into the slot by registration, by loading a module, or,
 * failing both, as the separate-process host on first need. Showing bundles the page address with
 * a link handler that runs as a detached coroutine and reports back whether the window should
 * close.
 */
#include "DigitalTwinWebWindow.h"

#include "DigitalTwinNavigation.h"
#include "DigitalTwinWebWindowHost.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/shell/WebEngineOpenGL.h"
#include "platform/core/Async.h"
#include "platform/core/Logger.h"

#include <QLibrary>

#include <optional>

namespace kalvo {

namespace {

std::optional<DigitalTwinWebWindowProvider>& provider()
{
    static std::optional<DigitalTwinWebWindowProvider> instance;
    return instance;
}

std::optional<DigitalTwinWebWindowProvider> loadModule(const QString& path)
{
    const platform::Logger logger("DigitalTwinWebWindow");
    // The web engine takes its OpenGL set-up as it loads; without it the pages draw in software.
    prepareOpenGLForWebEngine();
    QLibrary module(path);
    // Undefined symbols are resolved during load(), so a missing dependency fails there with an
    // error text instead of at a later call.
    module.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!module.load()) {
        logger.logError(QStringLiteral("The digital twin window cannot be loaded: ") + module.errorString());
        return std::nullopt;
    }
    // resolve() gives null when the symbol is absent, which the check below catches before
    // anything is called.
    auto entry = reinterpret_cast<DigitalTwinWebModuleEntry>(module.resolve(digitalTwinWebModuleEntry));
    const DigitalTwinWebWindowProvider* loaded = entry ? entry() : nullptr;
    if (!loaded || !loaded->show) {
        logger.logError(QStringLiteral("The digital twin window module has no entry point"));
        return std::nullopt;
    }
    // Kept loaded for the rest of the run: QLibrary's destructor leaves the module mapped.
    return *loaded;
}

using platform::detach;

// The parameters are taken by value because the coroutine's frame must keep them across the
// co_await, after the caller has returned.
QCoro::Task<> runDeepLink(QString url, std::function<void(bool)> done)
{
    auto handling = DigitalTwinNavigation::handleDeepLink(url, [](std::vector<MentorAPIManaging::DeepLink> links) {
        return MentorAPIManager::shared().handleDeepLinks(std::move(links));
    });
    const bool close = co_await std::move(handling);
    if (done)
        done(close);
}

} // namespace

void registerDigitalTwinWebWindowProvider(DigitalTwinWebWindowProvider value)
{
    provider() = std::move(value);
}

bool loadDigitalTwinWebWindowModule(const QString& path)
{
    auto loaded = loadModule(path);
    if (!loaded)
        return false;
    // Reached only after a successful load, so a failed one leaves an earlier provider in place.
    provider() = std::move(loaded);
    return true;
}

const DigitalTwinWebWindowProvider& digitalTwinWebWindowProvider()
{
    // The fallback fills the same slot, so closing later reaches the host that did the showing; a
    // later registration still replaces it.
    if (!provider())
        provider() = DigitalTwinWebWindowHost::provider();
    return *provider();
}

bool showDigitalTwinWebWindow()
{
    const auto& window = digitalTwinWebWindowProvider();
    if (!window.show)
        return false;
    DigitalTwinWebHost host;
    host.pageURL = DigitalTwinNavigation::pageURL();
    host.handleDeepLink
        = [](const QString& url, std::function<void(bool)> done) { detach(runDeepLink(url, std::move(done))); };
    return window.show(host);
}

void closeDigitalTwinWebWindow()
{
    // Nothing was ever shown when there is no provider yet.
    if (provider() && provider()->close)
        provider()->close();
}

} // namespace kalvo
