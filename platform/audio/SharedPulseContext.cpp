/*
 * Keeps one sound server connection in a function-local static behind a mutex and connects again
 * on the next call that finds it down.
 */
#include "SharedPulseContext.h"

#include <QCoreApplication>

#include <mutex>

namespace platform {

std::shared_ptr<PulseContext> sharedPulseContext()
{
    static std::mutex mutex;
    static std::shared_ptr<PulseContext> instance;
    std::lock_guard lock(mutex);
    if (instance && instance->isConnected())
        return instance;
    const QString name = QCoreApplication::applicationName().isEmpty() ? QStringLiteral("Kalvo Companion")
                                                                       : QCoreApplication::applicationName();
    auto connected = PulseContext::connect(name.toStdString(), "phone");
    // A failed attempt stores null, so the next call tries again.
    instance = connected ? connected.value() : nullptr;
    return instance;
}

} // namespace platform
