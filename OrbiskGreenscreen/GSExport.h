#pragma once

// The library is built with hidden visibility; this marks its public classes.
#define GS_EXPORT __attribute__((visibility("default")))
