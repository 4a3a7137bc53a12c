/*
 * Pins down the numeric helpers with small inputs whose results can be worked out by hand. The
 * cases fix the conventions a caller depends on: operand order, how ties are settled, and what
 * short or empty input gives.
 */
#include "KalvoCompanion/avatar/DoubleArray2D.h"
#include "KalvoCompanion/avatar/VectorMath.h"

#include <gtest/gtest.h>

using namespace kalvo;

TEST(VectorMath, ReflectPadMirrorsWithoutTheEdge)
{
    const std::vector<int> input { 1, 2, 3, 4 };
    EXPECT_EQ(vec::reflectPad<int>(input, 2), (std::vector<int> { 3, 2, 1, 2, 3, 4, 3, 2 }));
    EXPECT_EQ(vec::reflectPad<int>(input, 1), (std::vector<int> { 2, 1, 2, 3, 4, 3 }));
    // Mirroring without the edge needs more elements than the padding, so four elements padded by
    // four or more come back unchanged.
    EXPECT_EQ(vec::reflectPad<int>(input, 4), input);
    EXPECT_EQ(vec::reflectPad<int>(input, 9), input);
}

TEST(VectorMath, SoftmaxArgmaxSigmoid)
{
    const std::vector<float> logits { 1, 2, 3 };
    auto p = vec::softmax<float>(logits);
    EXPECT_NEAR(p[0] + p[1] + p[2], 1.0f, 1e-6);
    EXPECT_LT(p[0], p[1]);
    EXPECT_LT(p[1], p[2]);
    // Large logits must not overflow.
    auto big = vec::softmax<double>(std::vector<double> { 1000, 1000 });
    // exp(1000) is infinite in a double, and dividing by such a sum would give NaN instead of 0.5.
    EXPECT_DOUBLE_EQ(big[0], 0.5);

    auto best = vec::argmax<float>(std::vector<float> { 1, 3, 3 });
    ASSERT_TRUE(best);
    // On a tie the first index wins.
    EXPECT_EQ(best->first, 1u);
    EXPECT_EQ(best->second, 3.0f);
    EXPECT_EQ(vec::argmax<float>(std::vector<float> { 1, 3, 5 }, 2)->first, 1u);
    EXPECT_FALSE(vec::argmax<float>(std::vector<float> {}));
    const double strided[] = { 1, 100, 7, 100, 3, 100 };
    EXPECT_EQ(vec::argmax(strided, 3, 2)->first, 1u);

    EXPECT_DOUBLE_EQ(vec::sigmoid(0.0), 0.5);
    std::vector<float> values { -100, 0, 100 };
    vec::sigmoidInPlace(values.data(), values.size());
    EXPECT_NEAR(values[0], 0.0f, 1e-6);
    EXPECT_NEAR(values[2], 1.0f, 1e-6);
}

TEST(VectorMath, ArgsortGatherAndArithmetic)
{
    const std::vector<double> scores { 0.2, 0.9, 0.5 };
    auto order = vec::argsort<double>(scores, std::greater<double> {});
    EXPECT_EQ(order, (std::vector<size_t> { 1, 2, 0 }));
    EXPECT_EQ(vec::gather<double>(scores, order), (std::vector<double> { 0.9, 0.5, 0.2 }));

    // Both ends are included, so three points lie 10 / 2 = 5 apart.
    EXPECT_EQ(vec::linspace(3, 10.0), (std::vector<double> { 0, 5, 10 }));
    EXPECT_EQ(vec::successiveDifferences(std::vector<double> { 1, 4, 9 }), (std::vector<double> { 3, 5 }));
    // The first argument is taken from the second: 10 - 1 = 9.
    EXPECT_EQ(
        vec::subtract(std::vector<double> { 1, 2 }, std::vector<double> { 10, 20 }), (std::vector<double> { 9, 18 }));
    // Here the second is taken from the first, with a row for each element of the first: 5 - 1 and
    // 5 - 2.
    EXPECT_EQ(vec::outerDifference(std::vector<double> { 5 }, std::vector<double> { 1, 2 }),
        (std::vector<std::vector<double>> { { 4, 3 } }));
    // The kernel is reversed and only full overlaps are kept: 2 * 1 + 1 * 10 = 12, then 3 * 1 + 2
    // * 10 = 23.
    EXPECT_EQ(
        vec::convolve(std::vector<float> { 1, 2, 3 }, std::vector<float> { 1, 10 }), (std::vector<float> { 12, 23 }));
    EXPECT_EQ(vec::clamp(5, 0, 3), 3);
    EXPECT_EQ(vec::clamp(-1, 0, 3), 0);
}

TEST(VectorMath, TransposeSwapsShape)
{
    DoubleArray2D matrix(2, 3);
    matrix.array = { 1, 2, 3, 4, 5, 6 };
    matrix.transpose();
    EXPECT_EQ(matrix.rows, 3);
    EXPECT_EQ(matrix.columns, 2);
    EXPECT_EQ(matrix.array, (std::vector<double> { 1, 4, 2, 5, 3, 6 }));
}
