#include "KalvoCompanion/avatar/BoundingBox.h"

#include <gtest/gtest.h>

namespace {

using kalvo::BoundingBox;
using kalvo::Rect;

TEST(BoundingBox, IntersectionOverUnion)
{
    const struct {
        Rect a, b;
        float expected;
    } cases[] = {
        { { 0, 0, 2, 2 }, { 0, 0, 2, 2 }, 1.f },
        { { 0, 0, 2, 2 }, { 5, 5, 2, 2 }, 0.f },
        { { 0, 0, 2, 2 }, { 1, 0, 2, 2 }, 2.f / 6.f },
        { { 2, 2, -2, -2 }, { 1, 0, 2, 2 }, 2.f / 6.f }, // taken in standard form
        { { 0, 0, 0, 2 }, { 0, 0, 2, 2 }, 0.f },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(kalvo::intersectionOverUnion(c.a, c.b), c.expected);
}

TEST(BoundingBox, NonMaximumSuppression)
{
    // (0,0,2,2) and (1,0,2,2) overlap by exactly 2/6.
    const std::vector<BoundingBox> boxes {
        { 0, 0.5f, { 0, 0, 2, 2 } }, // 0
        { 0, 0.9f, { 1, 0, 2, 2 } }, // 1
        { 0, 0.9f, { 1, 0, 2, 2.1 } }, // 2: equal score to 1, large overlap
        { 0, 0.7f, { 10, 10, 0, 5 } }, // 3: no area
        { 0, 0.95f, { 50, 50, 2, 2 } }, // 4: apart
    };
    const struct {
        std::vector<int64_t> indices;
        int64_t limit;
        float threshold;
        std::vector<int64_t> kept;
    } cases[] = {
        { {}, 5, 0.3f, {} },
        { { 0 }, 5, 0.3f, { 0 } },
        { { 0, 1 }, 5, 2.f / 6.f, { 1, 0 } }, // at the threshold: both kept
        { { 0, 1 }, 5, 0.3f, { 1 } },
        { { 2, 1 }, 5, 0.3f, { 2 } }, // equal scores: the one given first wins
        { { 1, 2 }, 5, 0.3f, { 1 } },
        { { 0, 1, 3, 4 }, 1, 0.3f, { 4 } },
        { { 0, 1, 3, 4 }, 0, 0.3f, {} },
        { { 3, 0 }, 5, 0.f, { 3, 0 } }, // a box without area neither suppresses nor is suppressed
        { { 3, 0 }, 5, -0.1f, { 3 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(kalvo::nonMaximumSuppression(boxes, c.indices, c.limit, c.threshold), c.kept)
            << "limit " << c.limit << " threshold " << c.threshold;
    EXPECT_EQ(kalvo::nonMaximumSuppression(boxes, 10, 0.3f), (std::vector<int64_t> { 4, 1, 3 }));
}

TEST(BoundingBox, PerClassSuppression)
{
    const std::vector<BoundingBox> boxes {
        { 0, 0.9f, { 0, 0, 10, 10 } }, // 0
        { 1, 0.8f, { 0, 0, 10, 10 } }, // 1: same place, other class: kept
        { 0, 0.85f, { 1, 0, 10, 10 } }, // 2: suppressed by 0
        { 1, 0.5f, { 40, 0, 10, 10 } }, // 3: at the score threshold: dropped
        { 2, 0.95f, { 80, 0, 10, 10 } }, // 4
    };
    EXPECT_EQ(kalvo::nonMaximumSuppressionPerClass(3, boxes, 5, 10, 0.5f, 0.3f), (std::vector<int64_t> { 4, 0, 1 }));
    EXPECT_EQ(kalvo::nonMaximumSuppressionPerClass(3, boxes, 5, 2, 0.5f, 0.3f), (std::vector<int64_t> { 4, 0 }));
}

} // namespace
