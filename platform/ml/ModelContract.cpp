/*
 * Compares the input and output tensors of a model file with what is expected of them, either by
 * its manifest or by a built-in table chosen from the model's name. Both checks look tensors up by
 * name and compare shapes with -1 as a wildcard on either side. The first mismatch ends the check
 * with an error that names the file and the tensor. Tensors that the file has beyond the expected
 * ones are accepted.
 */
#include "platform/ml/ModelContract.h"

#include "platform/ml/OnnxModel.h"

#include <algorithm>
#include <optional>

namespace platform::ml {

namespace {

Error contractError(const std::string& what)
{
    return Error { "platform.ml.ModelContract", 1, QString::fromStdString(what) };
}

// The pointer leads into `list` and is valid only as long as that vector is alive and unchanged;
// null means that no tensor has the name.
const TensorDesc* find(const std::vector<TensorDesc>& list, const std::string& name)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const TensorDesc& d) { return d.name == name; });
    return it == list.end() ? nullptr : &*it;
}

std::string names(const std::vector<TensorDesc>& list)
{
    std::string text;
    for (const auto& desc : list)
        text += (text.empty() ? "\"" : ", \"") + desc.name + "\"";
    return text;
}

// -1 on either side matches any size; the batch (dim 0) of the file may be fixed to 1 or free.
bool matches(const std::vector<int64_t>& actual, const std::vector<int64_t>& expected)
{
    // The number of dimensions must agree even where sizes are free: [1, 3, 96, 96] matches [-1,
    // 3, -1, -1], but [3, 96, 96] does not.
    if (actual.size() != expected.size())
        return false;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] >= 0 && expected[i] >= 0 && actual[i] != expected[i])
            return false;
    }
    return true;
}

// Expected shapes: -1 any, and alternatives for one dimension.
struct Expectation {
    std::string name;
    std::vector<std::vector<int64_t>> shapes; // any of these
};

std::string alternatives(const Expectation& expectation)
{
    std::string text;
    for (const auto& shape : expectation.shapes)
        text += (text.empty() ? "" : " or ") + shapeText(shape);
    return text;
}

Result<void> checkList(const std::string& fileName, const char* kind, const std::vector<TensorDesc>& actual,
    const std::vector<Expectation>& expected)
{
    for (const auto& expectation : expected) {
        const TensorDesc* desc = find(actual, expectation.name);
        if (!desc) {
            return contractError(fileName + ": no " + kind + " \"" + expectation.name + "\" (the model's " + kind
                + "s: " + names(actual) + ")");
        }
        // One fitting alternative is enough; when none fits, the message lists them all, joined by
        // "or".
        bool any = std::any_of(expectation.shapes.begin(), expectation.shapes.end(),
            [&](const auto& shape) { return matches(desc->shape, shape); });
        if (!any) {
            return contractError(fileName + ": " + kind + " \"" + expectation.name + "\" has shape "
                + shapeText(desc->shape) + ", expected " + alternatives(expectation));
        }
    }
    return {};
}

} // namespace

Result<void> ModelContract::checkManifest(const std::string& fileName, const std::vector<TensorDesc>& inputs,
    const std::vector<TensorDesc>& outputs, const ModelManifest& manifest, const std::string& manifestName)
{
    struct Side {
        const char* kind;
        const std::vector<ModelManifest::Feature>& declared;
        const std::vector<TensorDesc>& actual;
    };
    // Each Side holds references to the caller's vectors, so nothing is copied and one loop serves
    // inputs and outputs alike.
    for (const Side& side :
        { Side { "input", manifest.inputs, inputs }, Side { "output", manifest.outputs, outputs } }) {
        for (const auto& feature : side.declared) {
            const TensorDesc* desc = find(side.actual, feature.name);
            if (!desc) {
                return contractError(manifestName + " declares " + side.kind + " \"" + feature.name + "\" but "
                    + fileName + " has " + names(side.actual));
            }
            // A feature declared without a shape is checked by name only.
            if (!feature.shape.empty() && !matches(desc->shape, feature.shape)) {
                return contractError(fileName + ": " + side.kind + " \"" + feature.name + "\" has shape "
                    + shapeText(desc->shape) + " but " + manifestName + " declares " + shapeText(feature.shape));
            }
        }
    }
    return {};
}

Result<void> ModelContract::checkNamed(const std::string& modelName, const std::string& fileName,
    const std::vector<TensorDesc>& inputs, const std::vector<TensorDesc>& outputs)
{
    std::vector<Expectation> in, out;
    // The two exact names must be tested before the "Wav2Lip" prefix below, which would also match
    // them and let any face size through.
    if (modelName == "Wav2LipOriginal" || modelName == "Wav2LipHD_f16") {
        const bool hd = modelName == "Wav2LipHD_f16";
        // For the HD model this asks for mels of [-1, 1, 80, 28] and images of [-1, 3, 288, 192];
        // for the other, [-1, 1, 80, 16] and [-1, 3, 96, 96].
        const int64_t steps = hd ? 28 : 16, height = hd ? 288 : 96, width = hd ? 192 : 96;
        in = { { "mels", { { -1, 1, 80, steps } } }, { "face_image", { { -1, 3, height, width } } },
            { "mask_image", { { -1, 3, height, width } } } };
        out = { { "output", { { -1, 3, height, width } } } };
    } else if (modelName.rfind("Wav2Lip", 0) == 0) {
        in = { { "mels", { { -1, 1, 80, 16 }, { -1, 1, 80, 28 } } }, { "face_image", { { -1, 3, -1, -1 } } },
            { "mask_image", { { -1, 3, -1, -1 } } } };
        out = { { "output", { { -1, 3, -1, -1 } } } };
    } else if (modelName.rfind("s3fd", 0) == 0) {
        in = { { "face_image", { { -1, 3, -1, -1 } } } };
        // Makes twelve expected outputs, "cls1" to "cls6" with 2 channels and "reg1" to "reg6"
        // with 4, their height and width left free.
        for (int k = 1; k <= 6; ++k) {
            out.push_back({ "cls" + std::to_string(k), { { -1, 2, -1, -1 } } });
            out.push_back({ "reg" + std::to_string(k), { { -1, 4, -1, -1 } } });
        }
    } else if (modelName == "OrbiskGreenscreen") {
        in = { { "inputImage", { { -1, 3, -1, -1 } } } };
        out = { { "outputImage", { { -1, 1, -1, -1 } } } };
    } else if (modelName.rfind("DepthAnything", 0) == 0) {
        in = { { "image", { { -1, 3, -1, -1 } } } };
        // The depth map may come with or without a channel dimension; as the number of dimensions
        // must agree, each form needs its own entry.
        out = { { "depth", { { -1, -1, -1 }, { -1, 1, -1, -1 } } } };
    } else {
        // A name outside the table has no expectations and passes.
        return {};
    }
    auto inputsOk = checkList(fileName, "input", inputs, in);
    if (!inputsOk)
        return inputsOk;
    auto outputsOk = checkList(fileName, "output", outputs, out);
    if (!outputsOk)
        return outputsOk;
    // The face and the mask are blended pixel for pixel: the same size.
    if (modelName.rfind("Wav2Lip", 0) == 0) {
        // The lookups cannot give null here: both Wav2Lip branches list these two inputs, and
        // checkList has already returned an error if either is absent. This must therefore stay
        // after the input check.
        const auto& face = find(inputs, "face_image")->shape;
        const auto& mask = find(inputs, "mask_image")->shape;
        // Mostly of use for the prefix branch, where sizes are free: a 96 x 96 face with a 128 x
        // 128 mask passes checkList and is refused here. A size left free on one side still
        // matches.
        if (!matches(face, mask)) {
            return contractError(fileName + ": \"face_image\" " + shapeText(face) + " and \"mask_image\" "
                + shapeText(mask) + " differ");
        }
    }
    return {};
}

} // namespace platform::ml
