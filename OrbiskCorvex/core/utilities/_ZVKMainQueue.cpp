/*
 * Gets work onto the Qt application's main thread from other threads, through one process-wide
 * inbox that serves a main thread blocked in a wait as well as one running its event loop.
 */
#include "OrbiskCorvex/core/utilities/_ZVKMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace {
bool isMainThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

const platform::SerialQueue::Inbox& mainInbox()
{
    // Never freed: waits at exit (GL clean-up handlers) still find main's inbox.
    static const auto* inbox = new platform::SerialQueue::Inbox();
    return *inbox;
}
} // namespace

void _ZVKMainQueue::adoptInboxIfOnMainThread()
{
    if (!isMainThread())
        return;
    const auto& inbox = mainInbox();
    // Adopting happens once; later calls on main find the inbox already theirs and change nothing.
    if (!inbox.isAdoptedByCurrentThread())
        inbox.adoptOnCurrentThread();
}

void _ZVKMainQueue::runSync(const std::function<void()>& work)
{
    if (!work)
        return;
    auto* app = QCoreApplication::instance();
    // Main waiting for work posted to itself would deadlock, so it runs the work inline.
    if (!app || isMainThread()) {
        work();
        return;
    }
    mainInbox().runHandedBack(work,
        [app](std::function<void()> claim) { QMetaObject::invokeMethod(app, std::move(claim), Qt::QueuedConnection); });
}
