#pragma once

#include <cstddef>
#include <cstdint>

#include <pthreadpool.h>

namespace platform::ml {

// Whether the pthreadpool functions the dynamic loader gives XNNPACK are the program's own
// (PthreadPool.cpp), which expect the pools they are handed to be made by them.
bool pthreadPoolIsOurs();

// pthreadpool_parallelize_1d, the task told the pool's thread that runs each item as well (0 for
// the caller's).
void parallelizeOnThreads(pthreadpool_t pool, void (*task)(void* context, size_t thread, size_t item), void* context,
    size_t range, uint32_t flags);

} // namespace platform::ml
