/*
 * Finds a model by name in an ordered list of folders and loads the manifest beside it. The first
 * folder that holds "<name>.onnx" decides, and later folders are not looked at, even when its
 * manifest turns out to be broken. The model's own bytes are not read here; the result carries its
 * path.
 */
#include "platform/ml/ModelStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <fstream>
#include <sstream>

namespace platform::ml {

namespace {

constexpr const char* errorDomain = "platform.ml.ModelStore";

// Names come from code, but a name never reaches outside the model folders.
bool isPlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        // A separator would let the name climb into another folder, and a NUL would cut the path
        // short where the system reads it.
        if (c == '/' || c == '\\' || c == '\0')
            return false;
    }
    return true;
}

} // namespace

std::string ModelFile::displayName() const
{
    return onnxPath.filename().string();
}

ModelStore::ModelStore(std::vector<std::filesystem::path> folders)
    : m_folders(std::move(folders))
{
}

ModelStore ModelStore::standard()
{
    std::vector<std::filesystem::path> folders;
    // A folder of one's own first (local services, a model being tried out).
    if (const QString own = qEnvironmentVariable("KALVO_MODELS_DIR"); !own.isEmpty())
        folders.emplace_back(own.toStdString());
    QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!dataHome.isEmpty())
        folders.emplace_back(QDir(dataHome).filePath("kalvo-companion/models").toStdString());
    // The program's own folder can be asked for only once an application object exists; without
    // one, the installed models are left out of the search. A program in /usr/bin looks in
    // /usr/share/kalvo-companion/models.
    if (QCoreApplication::instance()) {
        QDir prefix(QCoreApplication::applicationDirPath());
        folders.emplace_back(prefix.absoluteFilePath("../share/kalvo-companion/models").toStdString());
    }
    return ModelStore(std::move(folders));
}

Result<ModelFile> ModelStore::resolve(const std::string& name) const
{
    if (!isPlainName(name))
        return Error { errorDomain, 1, QString::fromStdString("\"" + name + "\" is not a model name") };
    for (const auto& folder : m_folders) {
        std::filesystem::path onnx = folder / (name + ".onnx");
        std::error_code error;
        // With the error code overload, a folder that is missing or cannot be entered counts as
        // not having the model, and the search goes on without an exception.
        if (!std::filesystem::is_regular_file(onnx, error))
            continue;
        ModelFile file;
        file.name = name;
        file.onnxPath = onnx;
        std::filesystem::path manifest = folder / (name + ".json");
        if (std::filesystem::is_regular_file(manifest, error)) {
            std::ifstream stream(manifest, std::ios::binary);
            std::stringstream text;
            text << stream.rdbuf();
            // A manifest that exists but cannot be opened is an error; going on without it would
            // run the model with default scaling.
            if (!stream)
                return Error { errorDomain, 3, QString::fromStdString(manifest.string() + ": cannot be read") };
            auto parsed = ModelManifest::parse(text.str(), manifest.filename().string());
            if (!parsed)
                return parsed.error();
            // Set only after a successful parse, so an empty manifestPath means that no manifest
            // was found.
            file.manifestPath = manifest;
            file.manifest = std::move(parsed.value());
        }
        return file;
    }
    std::string searched;
    for (const auto& folder : m_folders)
        searched += (searched.empty() ? "" : ", ") + folder.string();
    return Error { errorDomain, 2,
        QString::fromStdString("model \"" + name + "\" not found: no " + name + ".onnx in " + searched) };
}

} // namespace platform::ml
