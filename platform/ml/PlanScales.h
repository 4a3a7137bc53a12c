#pragma once

// A lowered plan's int8 scales as a manifest gives them: a calibrated range or a scale per value.

#include "platform/ml/ConvolutionPlan.h"
#include "platform/ml/ModelManifest.h"

#include <optional>
#include <utility>
#include <vector>

namespace platform::ml {

// The smallest int8 step of an activation, so every requantisation stays in range.
inline constexpr float minimumScale = 1e-4f;

// The steps an int8 route runs in int8 (convolutions and adds); the others stay float32.
bool isInt8Op(ConvolutionPlan::Op op);
// Per value: whether an int8 step reads or writes it, so that it needs a scale.
std::vector<bool> int8Values(const ConvolutionPlan& plan);

// Per value: whether it cannot go below zero (a step clamps it there, or a sigmoid makes it).
std::vector<bool> nonNegativeValues(const ConvolutionPlan& plan);

// The value's calibrated [min, max] in the manifest. Model inputs joined into one value were
// calibrated, in earlier manifests, each on its own: the joined value's range is then theirs,
// combined.
std::optional<std::pair<float, float>> manifestRange(
    const ModelManifest& manifest, const ConvolutionPlan& plan, size_t value);
// The value's scale in the manifest, joined parts' combined alike (the largest).
std::optional<float> manifestScale(const ModelManifest& manifest, const ConvolutionPlan& plan, size_t value);

} // namespace platform::ml
