#include "platform/ml/ArenaPlan.h"

#include <gtest/gtest.h>

#include <random>

using platform::ml::ArenaPlan;
using platform::ml::planArena;
using platform::ml::ValueLifetime;

namespace {

// `b` writes itself over `a` in place: it continues `a` at the step that reads `a` last.
bool inPlace(const std::vector<ValueLifetime>& values, const ArenaPlan& plan, size_t a, size_t b)
{
    return values[b].continues == int(a) && values[a].last == values[b].first && plan.offsets[a] == plan.offsets[b];
}

// Every pair alive at one step lies apart (but for a value written in place over the other), every
// offset is aligned, every value inside the block.
void expectSound(const std::vector<ValueLifetime>& values, const ArenaPlan& plan, size_t alignment)
{
    ASSERT_EQ(plan.offsets.size(), values.size());
    for (size_t a = 0; a < values.size(); ++a) {
        if (values[a].bytes == 0)
            continue;
        EXPECT_EQ(plan.offsets[a] % alignment, 0u) << a;
        EXPECT_LE(plan.offsets[a] + values[a].bytes, plan.bytes) << a;
        for (size_t b = a + 1; b < values.size(); ++b) {
            const bool meet = values[a].first <= values[b].last && values[b].first <= values[a].last;
            if (!meet || values[b].bytes == 0 || inPlace(values, plan, a, b) || inPlace(values, plan, b, a))
                continue;
            const bool apart = plan.offsets[a] + values[a].bytes <= plan.offsets[b]
                || plan.offsets[b] + values[b].bytes <= plan.offsets[a];
            EXPECT_TRUE(apart) << a << " and " << b;
        }
    }
}

} // namespace

TEST(ArenaPlan, ValuesShareBytesOnlyWhenTheyNeverMeet)
{
    struct Case {
        const char* what;
        std::vector<ValueLifetime> values;
        size_t bytes; // the block
    };
    const Case cases[] = {
        { "nothing", {}, 0 },
        // Each step reads the value before it: two alive at a time.
        // 300 and 200 meet: 320 (aligned) + 200, rounded up to the alignment.
        { "a chain", { { 100, 0, 1 }, { 300, 1, 2 }, { 200, 2, 3 }, { 100, 3, 4 } }, 576 },
        // A value kept for a later step holds its bytes through the others.
        { "a skip", { { 64, 0, 4 }, { 64, 1, 2 }, { 64, 2, 3 }, { 64, 3, 4 } }, 192 },
        { "all at once", { { 10, 0, 5 }, { 20, 0, 5 }, { 30, 0, 5 } }, 192 },
        { "empty values take nothing", { { 0, 0, 5 }, { 64, 0, 5 }, { 0, 2, 3 } }, 64 },
        // A residual add written over the convolution's output, then an activation over the add's.
        { "in place", { { 64, 0, 2 }, { 64, 1, 2 }, { 64, 2, 3, 1 }, { 64, 3, 4, 2 } }, 128 },
        { "a larger value in place", { { 64, 0, 1 }, { 200, 1, 2, 0 } }, 256 },
        { "a claim on a value read later is refused", { { 64, 0, 3 }, { 64, 1, 2, 0 } }, 128 },
        { "a second claim gets bytes of its own", { { 64, 0, 1 }, { 64, 1, 2, 0 }, { 64, 1, 3, 0 } }, 128 },
        { "claims out of range are refused", { { 64, 0, 1, 7 }, { 64, 1, 2, -5 } }, 128 },
    };
    for (const auto& c : cases) {
        const auto plan = planArena(c.values, 64);
        expectSound(c.values, plan, 64);
        EXPECT_EQ(plan.bytes, c.bytes) << c.what;
    }
}

TEST(ArenaPlan, RandomLifetimesAndClaimsNeverOverlapAndFitTheirSum)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<ValueLifetime> values(size_t(random() % 40));
        size_t sum = 0;
        for (auto& value : values) {
            value.bytes = random() % 5000;
            value.first = int(random() % 30);
            value.last = value.first + int(random() % 8);
            sum += (value.bytes + 63) / 64 * 64;
        }
        // Some claim another value, rightly or not.
        for (size_t v = 0; v < values.size(); ++v) {
            if (random() % 3 == 0)
                values[v].continues = int(random() % values.size());
        }
        const auto plan = planArena(values, 64);
        expectSound(values, plan, 64);
        EXPECT_LE(plan.bytes, sum) << round;
    }
}
