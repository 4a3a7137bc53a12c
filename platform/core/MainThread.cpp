/*
 * Runs work on the thread that owns the application object, at once or through its event loop.
 */
#include "MainThread.h"

namespace platform {

bool isMainThread()
{
    auto* app = QCoreApplication::instance();
    // False without an application, so runOnMainThread() then drops the work.
    return app && QThread::currentThread() == app->thread();
}

void runOnMainThread(std::function<void()> work)
{
    if (isMainThread()) {
        work();
        return;
    }
    postToMain(std::move(work));
}

void postToMain(std::function<void()> work)
{
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

} // namespace platform
