/*
 * Turns the JSON text beside a model into a ModelManifest, and writes its activation data back out
 * as JSON. Parsing starts from the defaults of the struct and overrides those whose keys are
 * present. The helpers throw on a bad value, and parse catches that and turns it into an error
 * with the manifest's name, so callers see a Result and not an exception. Rules on the finished
 * values, such as a std other than zero, are checked last.
 */
#include "platform/ml/ModelManifest.h"

#include "platform/core/JsonText.h"
#include "platform/ml/OnnxModelCheck.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace platform::ml {

namespace {

// The longest side of an input size.
constexpr int64_t maxInputSide = 16384;

Error manifestError(const std::string& fileName, const std::string& what)
{
    return Error { "platform.ml.ModelManifest", 1, QString::fromStdString(fileName + ": " + what) };
}

// An integer in [lo, hi]; a fraction or a number out of range is refused, not cast (casting an
// out-of-range double is undefined).
int64_t integerIn(const nlohmann::json& value, int64_t lo, int64_t hi, const std::string& what)
{
    // JSON's non-negative integers read as unsigned: they may pass INT64_MAX.
    const bool fits = value.is_number_integer()
        && (!value.is_number_unsigned() || value.get<uint64_t>() <= uint64_t(hi)) && value.get<int64_t>() >= lo
        && value.get<int64_t>() <= hi;
    // The unsigned comparison above has to come first, as it stops the signed reads for numbers
    // too large for them. Otherwise 18446744073709551615 could be read as -1, which is a permitted
    // dimension. `hi` must not be negative, since it is cast to unsigned.
    if (!fits)
        throw std::invalid_argument(
            what + " is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return value.get<int64_t>();
}

// A finite number that fits a float.
double finiteNumber(const nlohmann::json& value, const std::string& what)
{
    if (!value.is_number())
        throw std::invalid_argument(what + " is not a number");
    const double number = value.get<double>();
    // The float limit matters because activation values are later cast to float: 1e39 is a fine
    // double but lies beyond the largest float, about 3.4e38.
    if (!std::isfinite(number) || std::abs(number) > double(std::numeric_limits<float>::max()))
        throw std::invalid_argument(what + " is out of range");
    return number;
}

std::vector<ModelManifest::Feature> features(const nlohmann::json& list)
{
    std::vector<ModelManifest::Feature> result;
    for (const auto& item : list) {
        ModelManifest::Feature feature;
        // A missing name throws and so fails the whole manifest; a missing shape leaves the vector
        // empty, which ModelContract takes as no demand on the shape.
        feature.name = item.at("name").get<std::string>();
        if (item.contains("shape")) {
            for (const auto& dim : item.at("shape").get<std::vector<nlohmann::json>>()) {
                const std::string what = "a dimension of feature \"" + feature.name + "\"";
                // The range from -1 (any size) upwards includes 0, so 0 needs its own test below.
                const int64_t value = integerIn(dim, -1, OnnxModelCheck::maxElements, what);
                if (value == 0)
                    throw std::invalid_argument(what + " is 0");
                feature.shape.push_back(value);
            }
        }
        result.push_back(std::move(feature));
    }
    return result;
}

} // namespace

Result<ModelManifest> ModelManifest::parse(const std::string& json, const std::string& fileName)
{
    nlohmann::json document = platform::json::parseOrDiscardedAs<nlohmann::json>(json);
    if (document.is_discarded() || !document.is_object())
        return manifestError(fileName, "not a JSON object");
    ModelManifest manifest;
    try {
        if (document.contains("inputs"))
            manifest.inputs = features(document.at("inputs"));
        if (document.contains("outputs"))
            manifest.outputs = features(document.at("outputs"));
        if (document.contains("pixel_scale"))
            manifest.pixelScale = finiteNumber(document.at("pixel_scale"), "pixel_scale");
        // Each key is paired with a pointer to the member it fills, so one loop reads both. A list
        // with fewer than three numbers throws.
        for (const auto& [key, values] : { std::pair { "mean", &manifest.mean }, std::pair { "std", &manifest.std } }) {
            if (!document.contains(key))
                continue;
            const auto list = document.at(key).get<std::array<nlohmann::json, 3>>();
            for (size_t c = 0; c < 3; ++c)
                (*values)[c] = finiteNumber(list[c], key);
        }
        if (document.contains("channel_order"))
            manifest.channelOrder = document.at("channel_order").get<std::string>();
        if (document.contains("input_sizes")) {
            for (const auto& size : document.at("input_sizes")) {
                const auto pair = size.get<std::array<nlohmann::json, 2>>();
                // Limiting the sides first keeps the product below from overflowing: at most 3 *
                // 16384 * 16384 = 805306368, well within int64_t. It also makes the casts to int
                // exact.
                const int64_t width = integerIn(pair[0], 1, maxInputSide, "an input size");
                const int64_t height = integerIn(pair[1], 1, maxInputSide, "an input size");
                // Three channels of float32 at that size must be a tensor the models may take.
                if (3 * width * height > OnnxModelCheck::maxElements)
                    return manifestError(fileName,
                        "input size " + std::to_string(width) + " x " + std::to_string(height) + " is too large");
                manifest.inputSizes.emplace_back(int(width), int(height));
            }
        }
        if (document.contains("minmax")) {
            const auto pair = document.at("minmax").get<std::array<nlohmann::json, 2>>();
            manifest.minmax = std::make_pair(finiteNumber(pair[0], "minmax"), finiteNumber(pair[1], "minmax"));
        }
        if (document.contains("activation_scales")) {
            for (const auto& [name, value] : document.at("activation_scales").items()) {
                const std::string what = "activation scale of \"" + name + "\"";
                // The form of the value picks the map: 0.05 goes to activationScales, [-1.5, 4.2]
                // to activationRanges. A parsed name therefore ends up in just one of them.
                if (value.is_number()) {
                    manifest.activationScales[name] = float(finiteNumber(value, what));
                    continue;
                }
                if (!value.is_array() || value.size() != 2)
                    return manifestError(fileName, what + " is neither a number nor [min, max]");
                const float lo = float(finiteNumber(value[0], what)), hi = float(finiteNumber(value[1], what));
                // Compared after rounding to float, so the stored pair is what is checked. Equal
                // ends are accepted.
                if (!(lo <= hi))
                    return manifestError(fileName, "activation range of \"" + name + "\" is not [min, max]");
                manifest.activationRanges[name] = { lo, hi };
            }
        }
    } catch (const std::exception& error) {
        // Also catches what the JSON library throws for a missing key or a wrong type, so a
        // malformed manifest becomes an ordinary error.
        return manifestError(fileName, error.what());
    }
    if (manifest.channelOrder != "RGB" && manifest.channelOrder != "BGR")
        return manifestError(fileName, "channel_order must be \"RGB\" or \"BGR\"");
    // Pixel values are divided by std, for instance in coverPixelRange, so a zero would give
    // infinities or NaN.
    for (double value : manifest.std) {
        if (!(value != 0))
            return manifestError(fileName, "std must not be 0");
    }
    // A zero scale would map every pixel to the same value and lose the image.
    if (manifest.pixelScale == 0)
        return manifestError(fileName, "pixel_scale must not be 0");
    return manifest;
}

std::string ModelManifest::activationScalesJson() const
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, range] : activationRanges)
        object[name] = { range.first, range.second };
    // Scales are written after ranges, so a name present in both maps comes out with its single
    // number.
    for (const auto& [name, scale] : activationScales)
        object[name] = scale;
    return object.dump();
}

} // namespace platform::ml
