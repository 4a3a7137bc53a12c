#include "platform/ml/ModelManifest.h"

#include <nlohmann/json.hpp>

namespace platform::ml {

namespace {

Error manifestError(const std::string& fileName, const std::string& what)
{
    return Error { "platform.ml.ModelManifest", 1, QString::fromStdString(fileName + ": " + what) };
}

std::vector<ModelManifest::Feature> features(const nlohmann::json& list)
{
    std::vector<ModelManifest::Feature> result;
    for (const auto& item : list) {
        ModelManifest::Feature feature;
        feature.name = item.at("name").get<std::string>();
        if (item.contains("shape"))
            feature.shape = item.at("shape").get<std::vector<int64_t>>();
        for (int64_t dim : feature.shape) {
            if (dim < -1 || dim == 0)
                throw std::invalid_argument(
                    "feature \"" + feature.name + "\" has a dimension of " + std::to_string(dim));
        }
        result.push_back(std::move(feature));
    }
    return result;
}

} // namespace

Result<ModelManifest> ModelManifest::parse(const std::string& json, const std::string& fileName)
{
    nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return manifestError(fileName, "not a JSON object");
    ModelManifest manifest;
    try {
        if (document.contains("inputs"))
            manifest.inputs = features(document.at("inputs"));
        if (document.contains("outputs"))
            manifest.outputs = features(document.at("outputs"));
        if (document.contains("pixel_scale"))
            manifest.pixelScale = document.at("pixel_scale").get<double>();
        if (document.contains("mean"))
            manifest.mean = document.at("mean").get<std::array<double, 3>>();
        if (document.contains("std"))
            manifest.std = document.at("std").get<std::array<double, 3>>();
        if (document.contains("channel_order"))
            manifest.channelOrder = document.at("channel_order").get<std::string>();
        if (document.contains("input_sizes")) {
            for (const auto& size : document.at("input_sizes")) {
                auto pair = size.get<std::array<int, 2>>();
                if (pair[0] <= 0 || pair[1] <= 0)
                    return manifestError(fileName, "input size must be positive");
                manifest.inputSizes.emplace_back(pair[0], pair[1]);
            }
        }
        if (document.contains("minmax")) {
            auto pair = document.at("minmax").get<std::array<double, 2>>();
            manifest.minmax = std::make_pair(pair[0], pair[1]);
        }
        if (document.contains("activation_scales")) {
            for (const auto& [name, value] : document.at("activation_scales").items()) {
                if (value.is_number()) {
                    manifest.activationScales[name] = value.get<float>();
                    continue;
                }
                if (!value.is_array() || value.size() != 2)
                    return manifestError(
                        fileName, "activation scale of \"" + name + "\" is neither a number nor [min, max]");
                auto range = value.get<std::array<float, 2>>();
                if (!(range[0] <= range[1]))
                    return manifestError(fileName, "activation range of \"" + name + "\" is not [min, max]");
                manifest.activationRanges[name] = { range[0], range[1] };
            }
        }
    } catch (const std::exception& error) {
        return manifestError(fileName, error.what());
    }
    if (manifest.channelOrder != "RGB" && manifest.channelOrder != "BGR")
        return manifestError(fileName, "channel_order must be \"RGB\" or \"BGR\"");
    for (double value : manifest.std) {
        if (!(value != 0))
            return manifestError(fileName, "std must not be 0");
    }
    return manifest;
}

std::string ModelManifest::activationScalesJson() const
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, range] : activationRanges)
        object[name] = { range.first, range.second };
    for (const auto& [name, scale] : activationScales)
        object[name] = scale;
    return object.dump();
}

} // namespace platform::ml
