#pragma once

// The library is built with hidden visibility; this marks its public classes, functions and constants.
#define ZVK_EXPORT __attribute__((visibility("default")))
