// The benchmark's stand-in model on the int8 route its manifest's ranges give it, against fp32.
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"
#include "testing/InferenceRoute.h"
#include "testing/Int8Tripwire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

using namespace platform::ml;
using testing_support::ActivationRanges;
using testing_support::expectFailsForDrift;
using testing_support::scaledRanges;

namespace {

constexpr int kSize = 256, kMaskSize = 128;

// The model's input for a frame it was not calibrated on: a figure darker than the background,
// off centre, with stripes across it (pixels / 255, RGB planes).
std::vector<float> figureInput()
{
    std::vector<float> input(3 * kSize * kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const bool person = std::hypot((x - 90) / 50.0, (y - 110) / 80.0) < 1 || (y > 170 && std::abs(x - 90) < 70);
            for (int c = 0; c < 3; ++c) {
                const double background = 0.75 + 0.2 * std::sin((x + 3 * c) / 11.0);
                const double figure = 0.25 + 0.1 * c + ((y / 6) % 2 ? 0.15 : 0.0);
                input[size_t(c) * kSize * kSize + size_t(y) * kSize + size_t(x)] = float(person ? figure : background);
            }
        }
    return input;
}

struct Outputs {
    std::vector<float> fp32, route;
    std::string routeName;
};

// The input through a forced fp32 session and through the route the options pick for `file`.
Outputs run(const ModelFile& file, const SessionOptions& route)
{
    Outputs outputs;
    auto fp32 = open(file, SessionOptions { .backend = Backend::Xnnpack, .precision = Precision::Fp32 });
    auto chosen = open(file, route);
    EXPECT_TRUE(fp32.ok()) << fp32.error().message.toStdString();
    EXPECT_TRUE(chosen.ok()) << chosen.error().message.toStdString();
    if (!fp32.ok() || !chosen.ok())
        return outputs;
    outputs.routeName = std::string(chosen.value()->backendName());
    auto input = figureInput();
    const Tensor in { "inputImage", input, { 1, 3, kSize, kSize } };
    for (auto [session, values] :
        { std::pair { fp32.value().get(), &outputs.fp32 }, std::pair { chosen.value().get(), &outputs.route } }) {
        values->assign(size_t(kMaskSize) * kMaskSize, 0.f);
        Tensor out { "outputImage", *values, { 1, 1, kMaskSize, kMaskSize } };
        EXPECT_TRUE(session->run({ &in, 1 }, { &out, 1 }).ok());
    }
    return outputs;
}

// The int8 mask against fp32's: the masks within one 8-bit step, and the values 36 dB or more (PSNR) over
// the spread of fp32's. The stand-in's random weights leave its mask close to 0.5 everywhere, so
// the 8-bit masks alone would hide a broken route: the spread is what the check holds.
void expectCloseToFp32(const Outputs& outputs, const char* what)
{
    ASSERT_FALSE(outputs.fp32.empty());
    const auto [lo, hi] = std::minmax_element(outputs.fp32.begin(), outputs.fp32.end());
    const double psnr = peakSignalToNoiseRatio(outputs.fp32, outputs.route, double(*hi - *lo));
    int worst = 0;
    for (size_t i = 0; i < outputs.fp32.size(); ++i)
        worst = std::max(
            worst, int(std::abs(std::lround(outputs.fp32[i] * 255.f) - std::lround(outputs.route[i] * 255.f))));
    std::printf("%s: %s against fp32: %.1f dB of fp32's spread, masks at most %d apart\n", what,
        outputs.routeName.c_str(), psnr, worst);
    EXPECT_GE(psnr, 36.0) << "the int8 mask drifted from fp32's";
    EXPECT_LE(worst, 1) << "the int8 mask drifted from fp32's";
    EXPECT_LT(psnr, 100.0) << "the int8 route gave fp32's values: it did not run";
}

class GreenscreenBenchModelInt8 : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto resolved = ModelStore({ std::filesystem::path(KALVO_GREENSCREEN_TEST_MODELS) / "bench" })
                            .resolve("OrbiskGreenscreen");
        ASSERT_TRUE(resolved.ok()) << resolved.error().message.toStdString();
        file = resolved.value();
        ASSERT_FALSE(file.manifest.activationRanges.empty()) << "the bench model's manifest has no int8 ranges";
    }

    ModelFile file;
};

} // namespace

// What the processor opens by default (automatic precision) is the int8 route, and it holds the
// fp32 mask.
TEST_F(GreenscreenBenchModelInt8, TheDefaultRouteIsInt8AndStaysCloseToFp32)
{
    const auto outputs = run(file, SessionOptions {});
    EXPECT_EQ(outputs.routeName, testing_support::automaticRoute(Precision::Int8));
    expectCloseToFp32(outputs, "calibrated");
}

// The check trips on int8 routes broken by wrong ranges.
TEST_F(GreenscreenBenchModelInt8, WrongRangesFailTheCheck)
{
    const auto& ranges = file.manifest.activationRanges;
    const struct {
        const char* name;
        ActivationRanges ranges;
    } cases[] = {
        { "ranges a quarter wide: values clip", scaledRanges(ranges, 0.25f) },
        { "ranges ten times wide: steps too coarse", scaledRanges(ranges, 10.f) },
    };
    for (const auto& c : cases) {
        ModelFile broken = file;
        broken.manifest.activationRanges = c.ranges;
        const auto outputs = run(broken, SessionOptions { .precision = Precision::Int8 });
        expectFailsForDrift(c.name, [&] { expectCloseToFp32(outputs, c.name); });
    }
}
