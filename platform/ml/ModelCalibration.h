#pragma once

#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelFile.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace platform::ml {

// What a calibration measures: the [min, max] of every value, as "activation_scales" holds them.
using ActivationRanges = std::map<std::string, std::pair<float, float>>;

// The model on the int8 route with `ranges` in place of its manifest's scales. An error when int8
// cannot be built with them (a value left without a range, a graph the route does not take): a
// calibration that cannot be checked must not be written.
Result<std::unique_ptr<InferenceSession>> openInt8(const ModelFile& model, const ActivationRanges& ranges, int threads);

// Widens the range of the image input `input` to every value a pixel can give through the
// manifest's scale, mean and std: frames brighter or darker than the calibration's do not clip.
void coverPixelRange(ActivationRanges& ranges, const std::string& input, const ModelManifest& manifest);

// Puts `ranges` as the "activation_scales" of the manifest at `path` (made when missing), keeping
// its other keys; the file is replaced whole or not at all.
Result<void> writeActivationRanges(const std::filesystem::path& path, const ActivationRanges& ranges);

// The user's cache folder for the ranges of models whose own folder cannot be written
// ($XDG_CACHE_HOME/kalvo-companion/models, beside the data folder models are installed in).
std::filesystem::path activationRangesCacheFolder();

// Saves a calibration: into the model's manifest ("<name>.json" beside it, made when missing), or,
// when that cannot be written, into "<name>.json" of `cacheFolder`, tied to the bytes of the
// model and of its manifest. Answers the file written.
Result<std::filesystem::path> saveActivationRanges(
    const ModelFile& model, const ActivationRanges& ranges, const std::filesystem::path& cacheFolder);

// For a model whose manifest has no activation scales: the ranges `saveActivationRanges` left in
// `cacheFolder` for this very model and manifest, put into its manifest. Ranges measured on other
// bytes (the model or its manifest replaced since) are not used. True when ranges were found.
bool useCachedActivationRanges(ModelFile& model, const std::filesystem::path& cacheFolder);

} // namespace platform::ml
