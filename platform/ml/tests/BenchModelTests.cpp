#include "platform/ml/InferenceSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include <onnx/onnx_pb.h>

using namespace platform::ml;

// The full-size lip-sync-shaped model (random weights) when the benchmark has written it into
// the build folder: both backends must agree on it as on the tiny models.
TEST(BenchModel, XnnpackMatchesOpenCvOnTheFullSizeModel)
{
    ModelFile file;
    file.name = "Wav2LipOriginal";
    file.onnxPath = std::filesystem::path(KALVO_BINARY_DIR) / "lipsync_bench.onnx";
    if (!std::filesystem::exists(file.onnxPath))
        GTEST_SKIP() << "no " << file.onnxPath << " (run build/bench/bench_lipsync once)";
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
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, double(std::abs(expected[i] - actual[i])));
    EXPECT_LE(worst, 1e-4);
}

namespace {

// PSNR of the int8 session's output against fp32's, calibrated on all samples but the last and
// measured on the last; `peak` 0 takes the fp32 output's range.
double int8Psnr(ModelFile file, const std::vector<std::vector<Tensor>>& samples, double peak)
{
    auto ranges = calibrateActivationRanges(file, { samples.begin(), samples.end() - 1 });
    EXPECT_TRUE(ranges.ok()) << ranges.error().message.toStdString();
    if (!ranges.ok())
        return 0;
    file.manifest.activationRanges = ranges.value();
    auto fp32 = open(file, SessionOptions { .backend = Backend::Xnnpack });
    auto int8 = open(file, SessionOptions { .backend = Backend::Xnnpack, .precision = Precision::Int8 });
    EXPECT_TRUE(fp32.ok() && int8.ok());
    if (!fp32.ok() || !int8.ok())
        return 0;
    EXPECT_EQ(int8.value()->backendName(), "XNNPACK int8");
    std::vector<float> expected(3 * 96 * 96), actual(expected.size());
    std::vector<Tensor> outExpected { Tensor { "output", expected, { 1, 3, 96, 96 } } };
    std::vector<Tensor> outActual { Tensor { "output", actual, { 1, 3, 96, 96 } } };
    EXPECT_TRUE(fp32.value()->run(samples.back(), outExpected).ok());
    EXPECT_TRUE(int8.value()->run(samples.back(), outActual).ok());
    if (peak == 0) {
        const auto [lo, hi] = std::minmax_element(expected.begin(), expected.end());
        peak = double(*hi - *lo);
    }
    return peakSignalToNoiseRatio(expected, actual, peak);
}

} // namespace

// Int8 against fp32 on the full-size model: a tripwire for quantisation mistakes. Random weights
// let activations grow layer by layer until the final sigmoid is mostly saturated, and there a
// small relative error near zero flips a pixel: the face itself is reported, the values before
// the sigmoid are held to 30 dB.
TEST(BenchModel, Int8StaysCloseToFp32)
{
    ModelFile file;
    file.name = "Wav2LipOriginal";
    file.onnxPath = std::filesystem::path(KALVO_BINARY_DIR) / "lipsync_bench.onnx";
    if (!std::filesystem::exists(file.onnxPath))
        GTEST_SKIP() << "no " << file.onnxPath << " (run build/bench/bench_lipsync once)";
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0, 1), mel(-4, 4);
    std::vector<std::vector<float>> buffers;
    buffers.reserve(15); // the samples point into them
    std::vector<std::vector<Tensor>> samples;
    for (int s = 0; s < 5; ++s) {
        for (size_t count : { 80 * 16, 3 * 96 * 96, 3 * 96 * 96 }) {
            buffers.emplace_back(count);
            for (float& v : buffers.back())
                v = count == 80 * 16 ? mel(random) : unit(random);
        }
        const size_t end = buffers.size();
        samples.push_back({ Tensor { "mels", buffers[end - 3], { 1, 1, 80, 16 } },
            Tensor { "face_image", buffers[end - 2], { 1, 3, 96, 96 } },
            Tensor { "mask_image", buffers[end - 1], { 1, 3, 96, 96 } } });
    }
    const double face = int8Psnr(file, samples, 1.0);
    RecordProperty("int8_face_psnr_db", std::to_string(face));
    std::printf("int8 against fp32, output face: %.1f dB\n", face);
    EXPECT_GE(face, 20.0);

    // The same model without its sigmoid: "output" is the last convolution's.
    onnx::ModelProto proto;
    std::ifstream stream(file.onnxPath, std::ios::binary);
    ASSERT_TRUE(proto.ParseFromIstream(&stream));
    auto* nodes = proto.mutable_graph()->mutable_node();
    ASSERT_EQ(nodes->rbegin()->op_type(), "Sigmoid");
    const std::string logits = nodes->rbegin()->input(0);
    nodes->RemoveLast();
    for (auto& node : *nodes) {
        for (auto& output : *node.mutable_output()) {
            if (output == logits)
                output = "output";
        }
    }
    file.onnxBytes = proto.SerializeAsString();
    const double logitPsnr = int8Psnr(file, samples, 0);
    RecordProperty("int8_logit_psnr_db", std::to_string(logitPsnr));
    std::printf("int8 against fp32, before the sigmoid: %.1f dB\n", logitPsnr);
    EXPECT_GE(logitPsnr, 30.0);
}
