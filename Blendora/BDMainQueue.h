#pragma once

#include "BDExport.h"
#include "platform/core/Executor.h"

#include <memory>

// Where notices go when their user names no queue: the host's main thread once it registered
// one, else a serial queue of the library's own. Shared: a queue replaced by BDSetMainQueue
// stays alive while someone still posts to it.
BD_EXPORT std::shared_ptr<platform::Executor> BDMainQueue();
BD_EXPORT void BDSetMainQueue(std::shared_ptr<platform::Executor> executor);
