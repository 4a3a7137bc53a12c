#include "platform/ml/InferenceSession.h"
#include "platform/ml/XnnpackWeightPages.h"
#include "testing/Int8Tripwire.h"
#include "testing/LipSyncBenchModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <onnx/onnx_pb.h>

using namespace platform::ml;

// The full-size lip-sync-shaped model (random weights, written into the build folder by its
// generator): the backends must agree on it as on the tiny models.
TEST(BenchModel, LoweredBackendsMatchOpenCvOnTheFullSizeModel)
{
    auto model = testing_support::lipSyncBenchModel();
    if (!model)
        GTEST_SKIP() << model.error().message.toStdString();
    ModelFile file;
    file.name = "Wav2LipOriginal";
    file.onnxPath = model.value();
    auto fast = open(file, SessionOptions { .backend = Backend::Xnnpack });
    auto reference = open(file, SessionOptions { .backend = Backend::OpenCvDnn });
    ASSERT_TRUE(fast.ok()) << fast.error().message.toStdString();
    ASSERT_TRUE(reference.ok()) << reference.error().message.toStdString();

    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0, 1), mel(-4, 4);
    std::vector<float> mels(80 * 16), face(3 * 96 * 96), mask(face.size()), expected(face.size()), actual(face.size());
    for (float& v : mels)
        v = mel(random);
    for (auto* image : { &face, &mask }) {
        for (float& v : *image)
            v = unit(random);
    }
    std::vector<Tensor> in { Tensor { "mels", mels, { 1, 1, 80, 16 } }, Tensor { "face_image", face, { 1, 3, 96, 96 } },
        Tensor { "mask_image", mask, { 1, 3, 96, 96 } } };
    std::vector<Tensor> outExpected { Tensor { "output", expected, { 1, 3, 96, 96 } } };
    std::vector<Tensor> outActual { Tensor { "output", actual, { 1, 3, 96, 96 } } };
    ASSERT_TRUE(reference.value()->run(in, outExpected).ok());
    ASSERT_TRUE(fast.value()->run(in, outActual).ok());
    auto worstAgainstReference = [&](const std::vector<float>& values) {
        double worst = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, double(std::abs(expected[i] - values[i])));
        return worst;
    };
    EXPECT_LE(worstAgainstReference(actual), 1e-4);

    // oneDNN, and a sibling of it on one thread, which reads the filters its session packed.
    auto onednn = open(file, SessionOptions { .backend = Backend::OneDnn, .threads = 2 });
    ASSERT_TRUE(onednn.ok()) << onednn.error().message.toStdString();
    auto onednnLane = onednn.value()->sibling(SessionOptions { .backend = Backend::OneDnn, .threads = 1 });
    ASSERT_TRUE(onednnLane.ok()) << onednnLane.error().message.toStdString();
    for (auto* session : { onednn.value().get(), onednnLane.value().get() }) {
        std::vector<float> values(face.size());
        std::vector<Tensor> out { Tensor { "output", values, { 1, 3, 96, 96 } } };
        ASSERT_TRUE(session->run(in, out).ok());
        EXPECT_LE(worstAgainstReference(values), 1e-4);
    }

    // A sibling on one thread (a lip-sync lane) maps its packed filters onto the session's copy
    // and computes the same frame.
    const auto before = xnnpack::weightPagesFigures();
    auto lane = fast.value()->sibling(SessionOptions { .backend = Backend::Xnnpack, .threads = 1 });
    ASSERT_TRUE(lane.ok()) << lane.error().message.toStdString();
    const auto after = xnnpack::weightPagesFigures();
    EXPECT_EQ(after.sharedBytes, before.sharedBytes) << "the sibling made copies of its own";
    EXPECT_GE(after.mappedBytes - before.mappedBytes, before.sharedBytes);
    EXPECT_GE(before.sharedBytes, std::filesystem::file_size(file.onnxPath) / 2);
    std::vector<float> fromLane(face.size());
    std::vector<Tensor> outLane { Tensor { "output", fromLane, { 1, 3, 96, 96 } } };
    ASSERT_TRUE(lane.value()->run(in, outLane).ok());
    EXPECT_EQ(fromLane, actual);
}

namespace {

using Ranges = testing_support::ActivationRanges;

// Seeded lip-sync inputs: mels in [-4, 4], images in [0, 1]. The tensors point into `buffers`.
struct Samples {
    explicit Samples(int count)
    {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> unit(0, 1), mel(-4, 4);
        buffers.reserve(size_t(count) * 3);
        for (int s = 0; s < count; ++s) {
            for (size_t size : { 80 * 16, 3 * 96 * 96, 3 * 96 * 96 }) {
                buffers.emplace_back(size);
                for (float& v : buffers.back())
                    v = size == 80 * 16 ? mel(random) : unit(random);
            }
            const size_t end = buffers.size();
            runs.push_back({ Tensor { "mels", buffers[end - 3], { 1, 1, 80, 16 } },
                Tensor { "face_image", buffers[end - 2], { 1, 3, 96, 96 } },
                Tensor { "mask_image", buffers[end - 1], { 1, 3, 96, 96 } } });
        }
    }
    Samples(const Samples&) = delete;

    std::vector<std::vector<float>> buffers;
    std::vector<std::vector<Tensor>> runs;
};

// The model with its final sigmoid taken off ("output" is then the last convolution's), and the
// name that value had.
struct LogitsModel {
    std::string onnxBytes;
    std::string logitsName;
};

LogitsModel withoutSigmoid(const std::filesystem::path& onnxPath)
{
    onnx::ModelProto proto;
    std::ifstream stream(onnxPath, std::ios::binary);
    if (!proto.ParseFromIstream(&stream))
        return {};
    auto* nodes = proto.mutable_graph()->mutable_node();
    if (nodes->empty() || nodes->rbegin()->op_type() != "Sigmoid")
        return {};
    const std::string logits = nodes->rbegin()->input(0);
    nodes->RemoveLast();
    for (auto& node : *nodes) {
        for (auto& output : *node.mutable_output()) {
            if (output == logits)
                output = "output";
        }
    }
    return { proto.SerializeAsString(), logits };
}

// PSNR of the int8 route's output against a forced fp32 reference on `sample`; `peak` 0 takes the
// fp32 output's range. The manifest's ranges would make the reference int8 too under the
// automatic precision: it is fp32 by request.
double int8Psnr(const ModelFile& file, const std::vector<Tensor>& sample, double peak, Backend backend)
{
    auto fp32 = open(file, SessionOptions { .backend = Backend::Xnnpack, .precision = Precision::Fp32 });
    auto int8 = open(file, SessionOptions { .backend = backend, .precision = Precision::Int8 });
    EXPECT_TRUE(fp32.ok()) << fp32.error().message.toStdString();
    EXPECT_TRUE(int8.ok()) << int8.error().message.toStdString();
    if (!fp32.ok() || !int8.ok())
        return 0;
    EXPECT_EQ(fp32.value()->backendName(), "XNNPACK");
    EXPECT_TRUE(int8.value()->backendName().ends_with(" int8")) << int8.value()->backendName();
    std::vector<float> expected(3 * 96 * 96), actual(expected.size());
    std::vector<Tensor> outExpected { Tensor { "output", expected, { 1, 3, 96, 96 } } };
    std::vector<Tensor> outActual { Tensor { "output", actual, { 1, 3, 96, 96 } } };
    EXPECT_TRUE(fp32.value()->run(sample, outExpected).ok());
    EXPECT_TRUE(int8.value()->run(sample, outActual).ok());
    if (peak == 0) {
        const auto [lo, hi] = std::minmax_element(expected.begin(), expected.end());
        peak = double(*hi - *lo);
    }
    return peakSignalToNoiseRatio(expected, actual, peak);
}

// Int8 with `ranges` against fp32 on `sample`, for the face and for the values before the sigmoid.
// Random weights let activations grow layer by layer until the final sigmoid is mostly saturated,
// and there a small relative error near zero flips a pixel: the face is held loosely, the values
// before the sigmoid closely. A result identical to fp32's means int8 did not run.
void expectInt8CloseToFp32(ModelFile file, const LogitsModel& logitsModel, const Ranges& ranges,
    const std::vector<Tensor>& sample, const char* what, Backend backend)
{
    file.manifest.activationRanges = ranges;
    const double face = int8Psnr(file, sample, 1.0, backend);
    // The same ranges, the last convolution's under its new name.
    file.onnxBytes = logitsModel.onnxBytes;
    if (auto logitsRange = ranges.find(logitsModel.logitsName); logitsRange != ranges.end()) {
        file.manifest.activationRanges.erase(logitsModel.logitsName);
        file.manifest.activationRanges["output"] = logitsRange->second;
    }
    const double logits = int8Psnr(file, sample, 0, backend);
    std::printf("%s on %s: int8 against fp32, face %.1f dB, before the sigmoid %.1f dB\n", what,
        backend == Backend::OneDnn        ? "oneDNN"
            : backend == Backend::Xnnpack ? "XNNPACK"
                                          : "the automatic route",
        face, logits);
    EXPECT_GE(face, 20.0) << "int8 face drifted from fp32's";
    EXPECT_GE(logits, 35.0) << "int8 values before the sigmoid drifted from fp32's";
    EXPECT_LT(logits, 100.0) << "int8 gave fp32's values: it did not run";
}

class BenchModelInt8 : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto model = testing_support::lipSyncBenchModel();
        if (!model)
            GTEST_SKIP() << model.error().message.toStdString();
        file.name = "Wav2LipOriginal";
        file.onnxPath = model.value();
        logitsModel = withoutSigmoid(file.onnxPath);
        ASSERT_FALSE(logitsModel.onnxBytes.empty()) << "the benchmark model does not end in a sigmoid";
        // Calibrated on all samples but the last, measured on the last.
        auto calibrated = calibrateActivationRanges(file, { samples.runs.begin(), samples.runs.end() - 1 });
        ASSERT_TRUE(calibrated.ok()) << calibrated.error().message.toStdString();
        ranges = calibrated.value();
    }

    Samples samples { 5 };
    ModelFile file;
    LogitsModel logitsModel;
    Ranges ranges;
};

} // namespace

// Int8 against fp32 on the full-size model, on both int8 routes: a tripwire for quantisation mistakes.
TEST_F(BenchModelInt8, StaysCloseToFp32)
{
    for (const Backend backend : { Backend::Xnnpack, Backend::OneDnn })
        expectInt8CloseToFp32(file, logitsModel, ranges, samples.runs.back(), "calibrated", backend);
}

// The tripwire trips: the same check on int8 routes broken by wrong ranges fails.
TEST_F(BenchModelInt8, WrongRangesFailTheCheck)
{
    const struct {
        const char* name;
        Ranges ranges;
    } cases[] = {
        { "ranges a quarter wide: values clip", testing_support::scaledRanges(ranges, 0.25f) },
        { "ranges ten times wide: steps too coarse", testing_support::scaledRanges(ranges, 10.f) },
    };
    // On the route int8 takes here: the check is the same for both.
    for (const auto& c : cases)
        testing_support::expectFailsForDrift(c.name,
            [&] { expectInt8CloseToFp32(file, logitsModel, c.ranges, samples.runs.back(), c.name, Backend::Auto); });
}
