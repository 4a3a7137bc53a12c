#pragma once

#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelManifest.h"

#include <string>
#include <vector>

namespace platform::ml {

// What the program expects of the models it knows by name ("Wav2LipOriginal", "Wav2LipHD_f16",
// "s3fdFP_720_1024", "DepthAnythingV2SmallF16", "OrbiskGreenscreen"), and of any model against its
// own manifest.
// Errors name the model file and both names or shapes.
class ModelContract {
public:
    // The declared features of `manifest` (from `manifestName`) against the file's.
    static Result<void> checkManifest(const std::string& fileName, const std::vector<TensorDesc>& inputs,
        const std::vector<TensorDesc>& outputs, const ModelManifest& manifest, const std::string& manifestName);
    // The features the program feeds and reads, for a model it knows by name; others pass.
    static Result<void> checkNamed(const std::string& modelName, const std::string& fileName,
        const std::vector<TensorDesc>& inputs, const std::vector<TensorDesc>& outputs);
};

} // namespace platform::ml
