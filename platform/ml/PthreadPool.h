#pragma once

#include <pthreadpool.h>

namespace platform::ml {

// Whether the pthreadpool functions the dynamic loader gives XNNPACK are the program's own
// (PthreadPool.cpp), which expect the pools they are handed to be made by them.
bool pthreadPoolIsOurs();

} // namespace platform::ml
