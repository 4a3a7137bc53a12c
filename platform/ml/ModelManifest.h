#pragma once

#include "platform/core/Error.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::ml {

// The optional "<name>.json" beside a model:
// {"inputs": [{"name": "mels", "shape": [1, 1, 80, 16]}], "outputs": [...],
//  "pixel_scale": 0.00392156862745098, "mean": [0, 0, 0], "std": [1, 1, 1], "channel_order": "RGB",
//  "input_sizes": [[720, 1024], [1024, 720]], "minmax": [0, 1],
//  "activation_scales": {"t12": 0.05, "t13": [-1.5, 4.2]}}
// Every key is optional; declared inputs and outputs are checked against the model file.
// An activation scale is a number (int8 step; values after a ReLU use the whole unsigned range,
// the others are symmetric) or a calibrated [min, max] range.
struct ModelManifest {
    struct Feature {
        std::string name;
        std::vector<int64_t> shape; // -1: any size
    };
    std::vector<Feature> inputs;
    std::vector<Feature> outputs;
    double pixelScale = 1.0 / 255.0;
    std::array<double, 3> mean { 0, 0, 0 };
    std::array<double, 3> std { 1, 1, 1 };
    std::string channelOrder = "RGB"; // or "BGR"
    std::vector<std::pair<int, int>> inputSizes; // (width, height) in the model's order
    std::optional<std::pair<double, double>> minmax;
    std::map<std::string, float> activationScales;
    std::map<std::string, std::pair<float, float>> activationRanges;

    // The "activation_scales" object: the ranges as [min, max], then the scales.
    std::string activationScalesJson() const;

    // `fileName` names the manifest in error messages.
    static Result<ModelManifest> parse(const std::string& json, const std::string& fileName);
};

} // namespace platform::ml
