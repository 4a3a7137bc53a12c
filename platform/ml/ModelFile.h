#pragma once

#include "platform/ml/ModelManifest.h"

#include <filesystem>
#include <string>

namespace platform::ml {

// A model found by name: its ONNX file and what its manifest says about it.
struct ModelFile {
    std::string name;
    std::filesystem::path onnxPath;
    std::filesystem::path manifestPath; // empty when the model has no manifest
    ModelManifest manifest;
    // When not empty, the model's bytes (onnxPath then only names it in messages).
    std::string onnxBytes;

    // "<file name>" for messages.
    std::string displayName() const;
};

} // namespace platform::ml
