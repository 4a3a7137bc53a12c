/*
 * Keeps a generated model file in the build folder and runs its Python generator again when the
 * file is missing or older than the script. Failures come back as errors: 1 when model and
 * generator are both missing, 2 when the generator gives no file, 3 when the rename fails.
 */
#include "testing/LipSyncBenchModel.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <unistd.h>

namespace testing_support {

platform::Result<std::filesystem::path> lipSyncBenchModel()
{
    const std::filesystem::path model = std::filesystem::path(KALVO_BINARY_DIR) / "lipsync_bench.onnx";
    const std::filesystem::path tool
        = std::filesystem::path(KALVO_SOURCE_DIR) / "testing" / "models" / "make_lipsync_bench_model.py";
    std::error_code error;
    const bool haveTool = std::filesystem::exists(tool, error);
    // A model without its generator is taken as it is. With both present, equal times count as up
    // to date.
    if (std::filesystem::exists(model, error)
        && (!haveTool
            || std::filesystem::last_write_time(model, error) >= std::filesystem::last_write_time(tool, error)))
        return model;
    if (!haveTool)
        return platform::Error { QStringLiteral("LipSyncBenchModel"), 1,
            QStringLiteral("the benchmark model %1 is missing and so is its generator %2")
                .arg(QString::fromStdString(model.string()), QString::fromStdString(tool.string())) };
    // Written beside and renamed, so that an interrupted run leaves no half model; the name is the
    // process's own, as tests running side by side may both write it.
    const std::filesystem::path part = model.string() + "." + std::to_string(getpid()) + ".part";
    const std::string command = "/usr/bin/python3 '" + tool.string() + "' '" + part.string() + "'";
    // The second check catches a generator that exits with 0 but writes nothing.
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(part, error)) {
        std::filesystem::remove(part, error);
        return platform::Error { QStringLiteral("LipSyncBenchModel"), 2,
            QStringLiteral("%1 did not write the benchmark model").arg(QString::fromStdString(tool.string())) };
    }
    // Within one folder a rename replaces the old model in one step, so another process opens
    // either the old file or the whole new one.
    std::filesystem::rename(part, model, error);
    if (error)
        return platform::Error { QStringLiteral("LipSyncBenchModel"), 3,
            QStringLiteral("cannot move the benchmark model to %1: %2")
                .arg(QString::fromStdString(model.string()), QString::fromStdString(error.message())) };
    return model;
}

} // namespace testing_support
