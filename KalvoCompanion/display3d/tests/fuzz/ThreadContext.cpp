// Published values need a per-thread context object; the rest of the asynchronous helpers are
// coroutine code that clang cannot build with the fuzzer instrumentation, so only this is here.
#include "platform/core/Async.h"

namespace platform::detail {

QObject* threadContext()
{
    thread_local std::unique_ptr<QObject> context = std::make_unique<QObject>();
    return context.get();
}

} // namespace platform::detail
