#pragma once

// The full-size lip-sync model the benchmarks measure: the lip-sync generator's layer shapes with
// random weights, made by the generator in the shared tools folder (not part of the checkout).
#include "platform/core/Error.h"

#include <filesystem>

namespace testing_support {

// The shared folder of tools and models: $KALVO_SHARED_DIR, else "shared" beside the checkout.
std::filesystem::path sharedFolder();

// The benchmark model in the build folder, written there by the shared generator when missing or
// older than the generator. An error naming the missing generator and the setting that finds it
// otherwise: a benchmark must not measure some other model in its place.
platform::Result<std::filesystem::path> lipSyncBenchModel();

} // namespace testing_support
