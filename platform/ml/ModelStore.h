#pragma once

#include "platform/core/Error.h"
#include "platform/ml/ModelFile.h"

#include <filesystem>
#include <string>
#include <vector>

namespace platform::ml {

// Finds models by name: "<name>.onnx" and an optional "<name>.json" manifest, in the first folder
// that has the model file.
class ModelStore {
public:
    explicit ModelStore(std::vector<std::filesystem::path> folders);
    // $KALVO_MODELS_DIR when set, the user's data folder ($XDG_DATA_HOME/kalvo-companion/models),
    // then the installation's share folder (<prefix>/share/kalvo-companion/models).
    static ModelStore standard();

    const std::vector<std::filesystem::path>& folders() const { return m_folders; }
    Result<ModelFile> resolve(const std::string& name) const;

private:
    std::vector<std::filesystem::path> m_folders;
};

} // namespace platform::ml
