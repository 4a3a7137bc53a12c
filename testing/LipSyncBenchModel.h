#pragma once

// The full-size lip-sync model the benchmarks measure: the lip-sync generator's layer shapes with
// random weights, made by testing/models/make_lipsync_bench_model.py.
#include "platform/core/Error.h"

#include <filesystem>

namespace testing_support {

// The benchmark model in the build folder, written there by its generator when missing or older
// than the generator. An error naming what is missing otherwise: a benchmark must not measure some
// other model in its place.
platform::Result<std::filesystem::path> lipSyncBenchModel();

} // namespace testing_support
