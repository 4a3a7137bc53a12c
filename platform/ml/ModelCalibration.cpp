/*
 * Puts measured activation ranges to use: builds an int8 session with them, widens them for image
 * inputs, and stores them so that a later run can load them. Saving tries the model's own manifest
 * first and turns to a cache folder when that manifest is read-only or cannot be written. The
 * cached copy carries a SHA-256 of the model and its manifest, and loading recomputes that hash
 * before it takes the ranges. Both places keep the ranges under the same key, so the manifest
 * parser reads either one.
 */
#include "platform/ml/ModelCalibration.h"

#include "platform/core/JsonText.h"
#include "platform/core/StateFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace platform::ml {

namespace {

constexpr const char* errorDomain = "platform.ml.ModelCalibration";
// `unwritable` is the one code that sends saveActivationRanges on to the cache folder; the other
// failures of a manifest write are passed straight back.
enum ErrorCode : int64_t { noInt8 = 1, badRange, unwritable, notJson, nowhereToSave };
// A cached calibration is a few kilobytes; anything far larger is not ours.
constexpr qint64 maxCachedFileBytes = 16 << 20;

Error calibrationError(int64_t code, const std::string& message)
{
    return Error { errorDomain, code, QString::fromStdString(message) };
}

QString qPath(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

Result<void> saveJson(const std::filesystem::path& path, const nlohmann::json& document)
{
    const std::string text = document.dump(2) + "\n";
    if (const auto failure = platform::writeStateFile(qPath(path), QByteArray::fromStdString(text)))
        return calibrationError(unwritable, failure->toStdString());
    return {};
}

nlohmann::json rangesJson(const ActivationRanges& ranges)
{
    nlohmann::json scales = nlohmann::json::object();
    // Two floats in braces become a JSON array, so (-1.5, 4.2) is stored as [-1.5, 4.2], the form
    // ModelManifest::parse takes for a range.
    for (const auto& [name, range] : ranges)
        scales[name] = { range.first, range.second };
    return scales;
}

// What the ranges were measured on: the model's bytes, then its manifest's (its input scaling).
std::string fingerprint(const ModelFile& model)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Bytes held in memory win over the path, which then serves only for messages. An empty result
    // means that a file could not be read, and both callers test for it.
    if (!model.onnxBytes.empty()) {
        hash.addData(QByteArrayView(model.onnxBytes.data(), qsizetype(model.onnxBytes.size())));
    } else {
        QFile onnx(qPath(model.onnxPath));
        if (!onnx.open(QIODevice::ReadOnly) || !hash.addData(&onnx))
            return {};
    }
    // The separator keeps the end of the model apart from the start of the manifest, so moving
    // bytes from one to the other changes the hash. Its length is given because it starts and ends
    // with a NUL: 1 + 8 + 1 = 10 bytes.
    hash.addData(QByteArrayView("\0manifest\0", 10));
    if (!model.manifestPath.empty()) {
        QFile manifest(qPath(model.manifestPath));
        if (!manifest.open(QIODevice::ReadOnly) || !hash.addData(&manifest))
            return {};
    }
    return hash.result().toHex().toStdString();
}

std::filesystem::path manifestPathOf(const ModelFile& model)
{
    return model.manifestPath.empty() ? model.onnxPath.parent_path() / (model.name + ".json") : model.manifestPath;
}

} // namespace

Result<std::unique_ptr<InferenceSession>> openInt8(const ModelFile& model, const ActivationRanges& ranges, int threads)
{
    ModelFile quantised = model;
    // Only the copy is changed. Single-number scales are dropped so that the session rests on the
    // measured ranges alone.
    quantised.manifest.activationScales.clear();
    quantised.manifest.activationRanges = ranges;
    // The route the model will run on (XNNPACK's or oneDNN's int8, whichever is faster here).
    auto session = open(quantised, SessionOptions { .precision = Precision::Int8, .threads = threads });
    if (!session)
        return session.error();
    // `open` falls back to fp32, with the reason in the log, when int8 cannot be built.
    if (session.value()->backendName().find("int8") == std::string_view::npos)
        return calibrationError(
            noInt8, model.displayName() + ": int8 could not be built with the measured ranges (see the log)");
    return session;
}

void coverPixelRange(ActivationRanges& ranges, const std::string& input, const ModelManifest& manifest)
{
    auto found = ranges.find(input);
    if (found == ranges.end())
        return;
    auto& [lo, hi] = found->second;
    for (size_t c = 0; c < 3; ++c) {
        // The mapping is linear, so the two extreme pixels bound all the others. With a scale of
        // 1/255, mean 0.5 and std 0.5, pixel 0 gives -1 and pixel 255 gives 1. Each value is tried
        // against both ends because a negative scale or std swaps them.
        for (const double pixel : { 0.0, 255.0 }) {
            const float value = float((pixel * manifest.pixelScale - manifest.mean[c]) / manifest.std[c]);
            if (std::isfinite(value)) {
                lo = std::min(lo, value);
                hi = std::max(hi, value);
            }
        }
    }
}

Result<void> writeActivationRanges(const std::filesystem::path& path, const ActivationRanges& ranges)
{
    // Every range is checked before the file is opened, so a bad one leaves the manifest
    // untouched. A range with equal ends passes.
    for (const auto& [name, range] : ranges) {
        if (!std::isfinite(range.first) || !std::isfinite(range.second) || range.first > range.second)
            return calibrationError(badRange, "the range of \"" + name + "\" is not a finite [min, max]");
    }
    nlohmann::json document = nlohmann::json::object();
    QFile existing(qPath(path));
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly))
            return calibrationError(unwritable, path.string() + ": " + existing.errorString().toStdString());
        document = platform::json::parseOrDiscardedAs<nlohmann::json>(existing.readAll().toStdString());
        if (document.is_discarded() || !document.is_object())
            return calibrationError(notJson, path.string() + ": not a JSON object; left as it was");
    }
    // The whole key is replaced: entries of an earlier calibration do not survive, while the
    // manifest's other keys do.
    document["activation_scales"] = rangesJson(ranges);
    return saveJson(path, document);
}

std::filesystem::path activationRangesCacheFolder()
{
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (root.isEmpty())
        return {};
    return std::filesystem::path(QDir(root).filePath(QStringLiteral("kalvo-companion/models")).toStdString());
}

Result<std::filesystem::path> saveActivationRanges(
    const ModelFile& model, const ActivationRanges& ranges, const std::filesystem::path& cacheFolder)
{
    const auto manifest = manifestPathOf(model);
    std::error_code error;
    // A manifest its owner made read-only is left alone, even where the folder would let it be replaced.
    const bool readOnly = std::filesystem::exists(manifest, error) && ::access(manifest.c_str(), W_OK) != 0;
    std::string why = manifest.string() + ": read-only";
    if (!readOnly) {
        auto written = writeActivationRanges(manifest, ranges);
        if (written)
            return manifest;
        // An existing manifest that cannot be opened for reading also counts as unwritable and
        // goes on to the cache.
        if (written.error().code != unwritable)
            return written.error(); // bad ranges or a manifest that is not JSON: no place would do
        why = written.error().message.toStdString();
    }
    if (cacheFolder.empty())
        return calibrationError(nowhereToSave, why + "; and there is no cache folder");
    // The hash follows model.manifestPath, which may be empty, and not the path tried above.
    // useCachedActivationRanges hashes by the same rule, so the two must stay in step.
    const std::string bytes = fingerprint(model);
    if (bytes.empty())
        return calibrationError(nowhereToSave, why + "; and " + model.displayName() + " could not be read again");
    // The error is not looked at here: if the folder could not be made, the write below fails and
    // reports it.
    std::filesystem::create_directories(cacheFolder, error);
    nlohmann::json document { { "model", model.onnxPath.string() }, { "sha256", bytes },
        { "activation_scales", rangesJson(ranges) } };
    const auto cached = cacheFolder / (model.name + ".json");
    auto written = saveJson(cached, document);
    if (!written)
        return calibrationError(nowhereToSave, why + "; and " + written.error().message.toStdString());
    return cached;
}

bool useCachedActivationRanges(ModelFile& model, const std::filesystem::path& cacheFolder)
{
    // Ranges or scales already in the manifest take precedence over the cache. After a successful
    // call the ranges are filled, so a second call answers false.
    if (cacheFolder.empty() || !model.manifest.activationRanges.empty() || !model.manifest.activationScales.empty())
        return false;
    const auto path = cacheFolder / (model.name + ".json");
    QFile file(qPath(path));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxCachedFileBytes)
        return false;
    const std::string text = file.read(maxCachedFileBytes).toStdString();
    const auto document = platform::json::parseOrDiscardedAs<nlohmann::json>(text);
    if (!document.is_object() || !document.contains("sha256") || !document["sha256"].is_string())
        return false;
    // Hashing the model costs a read of it: only when there is a calibration to match.
    const std::string bytes = fingerprint(model);
    if (bytes.empty() || document["sha256"].get<std::string>() != bytes)
        return false;
    // The cache file is read as a manifest, which applies the same range checks; the parser does
    // not look at the extra "model" and "sha256" keys.
    auto parsed = ModelManifest::parse(text, path.filename().string());
    if (!parsed || parsed.value().activationRanges.empty())
        return false;
    // Just the two activation maps are taken over. The cache file has no pixel scale, mean or std,
    // so copying the whole parsed manifest would reset the model's own to their defaults.
    model.manifest.activationRanges = std::move(parsed.value().activationRanges);
    model.manifest.activationScales = std::move(parsed.value().activationScales);
    return true;
}

} // namespace platform::ml
