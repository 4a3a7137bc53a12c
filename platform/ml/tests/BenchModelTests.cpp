#include "platform/ml/InferenceSession.h"

#include <gtest/gtest.h>

#include <random>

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
