#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <optional>
#include <type_traits>

namespace platform {

bool isMainThread();

// Runs `work` at once on the main thread, otherwise posts it there.
void runOnMainThread(std::function<void()> work);

// Posts `work` to the main thread from any thread, the main thread included (it then runs on a
// later turn of the loop). Dropped when there is no application.
void postToMain(std::function<void()> work);

// Runs `work` on the main thread and waits for its result; inline on the main thread.
template <class Work> auto runOnMainThreadAndWait(Work&& work) -> std::invoke_result_t<Work>
{
    using R = std::invoke_result_t<Work>;
    if (isMainThread())
        return work();
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Work>(work), Qt::BlockingQueuedConnection);
    } else {
        std::optional<R> result;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { result.emplace(work()); }, Qt::BlockingQueuedConnection);
        return std::move(*result);
    }
}

} // namespace platform
