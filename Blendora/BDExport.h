#pragma once

// The library is built with hidden visibility; this marks its public classes, functions and constants.
#define BD_EXPORT __attribute__((visibility("default")))

// Hot loops are also built for AVX2 and picked at load time. ThreadSanitizer cannot run the
// load-time resolvers, so its builds keep the baseline only.
#if defined(__SANITIZE_THREAD__)
#define BD_VECTOR_CLONES
#else
#define BD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
