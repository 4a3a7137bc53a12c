#pragma once

// The library is built with hidden visibility; this marks its public classes.
#define GS_EXPORT __attribute__((visibility("default")))

// Hot per-pixel loops are also built for AVX2 and picked at load time (no FMA: the same results
// as the baseline). ThreadSanitizer cannot run the load-time resolvers, so its builds keep the
// baseline only.
#if defined(__SANITIZE_THREAD__)
#define GS_VECTOR_CLONES
#else
#define GS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
