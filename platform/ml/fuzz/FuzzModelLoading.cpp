// Loads arbitrary bytes as a model and its manifest the way the program does, on both backends,
// and runs what loads once. Input: "<model name>\n<manifest JSON>\0<ONNX bytes>" (the name picks
// the contract checked; without a NUL there is no model). Nothing may crash, throw or allocate
// without bound; an error is a fine answer.
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelManifest.h"

#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

using namespace platform::ml;

namespace {

// Inputs and outputs of batch 1 when every size is fixed and small; empty otherwise.
std::vector<std::vector<float>> buffersFor(const std::vector<TensorDesc>& descs, std::vector<Tensor>& tensors)
{
    std::vector<std::vector<float>> buffers;
    buffers.reserve(descs.size());
    for (const auto& desc : descs) {
        if (desc.shape.size() != 4)
            return {};
        int64_t count = 1;
        for (size_t d = 1; d < 4; ++d) {
            if (desc.shape[d] < 1 || desc.shape[d] > 4096)
                return {};
            count *= desc.shape[d];
        }
        if (count > (int64_t(1) << 20))
            return {};
        buffers.emplace_back(size_t(count), 0.25f);
        tensors.push_back(Tensor { desc.name, buffers.back(), { 1, desc.shape[1], desc.shape[2], desc.shape[3] } });
    }
    return buffers;
}

void runOnce(InferenceSession& session, const ModelFile& file)
{
    std::vector<Tensor> in, out;
    auto inputs = buffersFor(session.inputs(), in);
    auto outputs = buffersFor(session.outputs(), out);
    if (inputs.size() != session.inputs().size() || outputs.size() != session.outputs().size())
        return;
    (void)session.run(in, out);
    if (session.backendName().starts_with("XNNPACK"))
        (void)calibrateActivationRanges(file, { in }, SessionOptions { .threads = 1 });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t line = bytes.find('\n');
    const size_t split = bytes.find('\0', line == std::string::npos ? 0 : line);
    if (line == std::string::npos || split == std::string::npos)
        return 0;
    auto manifest = ModelManifest::parse(bytes.substr(line + 1, split - line - 1), "fuzz.json");
    if (!manifest)
        return 0;
    ModelFile file;
    file.name = bytes.substr(0, line);
    file.onnxPath = "fuzz.onnx";
    file.manifest = manifest.value();
    file.onnxBytes = bytes.substr(split + 1);
    if (file.onnxBytes.empty())
        return 0;
    for (Backend backend : { Backend::Auto, Backend::OpenCvDnn }) {
        auto session = open(file, SessionOptions { .backend = backend, .threads = 1 });
        if (!session)
            continue;
        runOnce(*session.value(), file);
        if (backend == Backend::Auto && session.value()->backendName() == "OpenCV DNN")
            break; // the same route again
    }
    return 0;
}
