#include "platform/ml/DnnlQuantise.h"
#include "platform/ml/DnnlSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

using platform::ml::onednn::quantiseFilterRow;

// Without VNNI the kernels sum two neighbouring channels' u8 x s8 products in 16 bits: 255 x 129
// overflows. Rounding each weight alone lets a pair the scale holds to 128 come to 129; random
// rows find such pairs by the dozen in millions.
TEST(Int8Filters, NoPairOfNeighbouringWeightsPasses128AndEachStaysWithinAStep)
{
    struct Shape {
        size_t channels, taps;
    };
    for (const Shape shape : { Shape { 3, 3 }, Shape { 4, 2 }, Shape { 2, 4 } }) {
        SCOPED_TRACE(testing::Message() << shape.channels << " channels, " << shape.taps << " taps");
        std::mt19937 random(unsigned(shape.channels * 10 + shape.taps));
        std::uniform_real_distribution<float> value(-1, 1);
        std::vector<float> row(shape.channels * shape.taps);
        std::vector<int8_t> weights(row.size());
        size_t widest = 0;
        for (int r = 0; r < 3'000'000; ++r) {
            for (float& v : row)
                v = value(random);
            const float scale = quantiseFilterRow(row, shape.channels, true, weights);
            for (size_t k = 0; k < row.size(); ++k) {
                ASSERT_LE(std::abs(row[k] / scale - float(weights[k])), 1.0f) << "row " << r;
                const size_t c = k % shape.channels;
                if (c % 2 == 0 && c + 1 < shape.channels) {
                    const size_t sum = size_t(std::abs(int(weights[k])) + std::abs(int(weights[k + 1])));
                    ASSERT_LE(sum, 128u) << "row " << r << " at " << k;
                    widest = std::max(widest, sum);
                }
            }
        }
        // The scale is no wider than the pairs need.
        EXPECT_EQ(widest, 128u);
    }
    // With VNNI the products are summed in 32 bits: a filter's largest weight is 127 whatever its neighbour.
    const std::vector<float> row { 1.0f, -1.0f, 0.5f, 0.0f };
    std::vector<int8_t> weights(row.size());
    quantiseFilterRow(row, 2, false, weights);
    EXPECT_EQ(weights, (std::vector<int8_t> { 127, -127, 64, 0 }));
    quantiseFilterRow(row, 2, true, weights);
    EXPECT_EQ(weights, (std::vector<int8_t> { 64, -64, 32, 0 }));
}

// The tests' second run limited to AVX2 reaches oneDNN: its kernels there sum products in pairs.
TEST(OneDnnIsa, ALimitFromTheEnvironmentIsTheOneTheKernelsFollow)
{
    const char* limit = std::getenv("ONEDNN_MAX_CPU_ISA");
    if (!limit || std::string_view(limit) != "AVX2")
        GTEST_SKIP() << "ONEDNN_MAX_CPU_ISA is not AVX2";
    EXPECT_FALSE(platform::ml::DnnlSession::hasVnni());
    EXPECT_EQ(platform::ml::DnnlSession::isaName(), "avx2");
}
