/*
 * Measures how much boxes overlap and thins out a detector's candidates by greedy suppression. All
 * suppression works on positions into the caller's box list, so no box is copied or changed. The
 * per-class variant gathers one class at a time, passes it to the position-based function, then
 * merges and ranks the survivors.
 */
#include "BoundingBox.h"

#include <algorithm>

namespace kalvo {

namespace {

// The rectangle with non-negative width and height.
Rect standardized(const Rect& r)
{
    // A negative extent means that the origin is the far edge: x 10 with width -4 becomes x 6 with
    // width 4.
    Rect s = r;
    if (s.width < 0) {
        s.x += s.width;
        s.width = -s.width;
    }
    if (s.height < 0) {
        s.y += s.height;
        s.height = -s.height;
    }
    return s;
}

// Reads boxes without a range check, so each position must already be valid.
void sortByScore(const std::vector<BoundingBox>& boxes, std::vector<int64_t>& positions)
{
    std::stable_sort(positions.begin(), positions.end(),
        [&](int64_t a, int64_t b) { return boxes[size_t(a)].score > boxes[size_t(b)].score; });
}

} // namespace

float intersectionOverUnion(const Rect& first, const Rect& second)
{
    const Rect a = standardized(first);
    const Rect b = standardized(second);
    const double areaA = a.width * a.height;
    const double areaB = b.width * b.height;
    // Returning here also keeps the division below away from a zero union.
    if (areaA <= 0 || areaB <= 0)
        return 0;
    // Disjoint rectangles give a negative difference, which is raised to 0; otherwise two negative
    // extents would multiply into a false overlap.
    const double overlapWidth = std::max(0.0, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const double overlapHeight = std::max(0.0, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    const double intersection = overlapWidth * overlapHeight;
    // The intersection is counted in both areas, hence subtracted once. Two 10 by 10 boxes shifted
    // by 5 along x share 50 of 150, giving 1/3.
    return float(intersection / (areaA + areaB - intersection));
}

std::vector<int64_t> nonMaximumSuppression(
    const std::vector<BoundingBox>& boxes, const std::vector<int64_t>& indices, int64_t limit, float iouThreshold)
{
    std::vector<int64_t> sorted;
    sorted.reserve(indices.size());
    for (const int64_t index : indices) {
        if (index >= 0 && size_t(index) < boxes.size())
            sorted.push_back(index);
    }
    sortByScore(boxes, sorted);
    std::vector<int64_t> kept;
    for (const int64_t candidate : sorted) {
        if (int64_t(kept.size()) >= limit)
            break;
        // Only kept boxes can drop a candidate, so one that overlaps merely a dropped box
        // survives. Overlap equal to the threshold also survives.
        const bool dropped = std::any_of(kept.begin(), kept.end(), [&](int64_t keptIndex) {
            return intersectionOverUnion(boxes[size_t(keptIndex)].rect, boxes[size_t(candidate)].rect) > iouThreshold;
        });
        if (!dropped)
            kept.push_back(candidate);
    }
    return kept;
}

std::vector<int64_t> nonMaximumSuppression(const std::vector<BoundingBox>& boxes, int64_t limit, float iouThreshold)
{
    std::vector<int64_t> all(boxes.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = int64_t(i);
    return nonMaximumSuppression(boxes, all, limit, iouThreshold);
}

std::vector<int64_t> nonMaximumSuppressionPerClass(int64_t classCount, const std::vector<BoundingBox>& boxes,
    int64_t limitPerClass, int64_t limit, float scoreThreshold, float iouThreshold)
{
    std::vector<int64_t> combined;
    for (int64_t c = 0; c < classCount; ++c) {
        std::vector<int64_t> candidates;
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].classIndex == c && boxes[i].score > scoreThreshold)
                candidates.push_back(int64_t(i));
        }
        const auto kept = nonMaximumSuppression(boxes, candidates, limitPerClass, iouThreshold);
        combined.insert(combined.end(), kept.begin(), kept.end());
    }
    // The survivors arrive grouped by class, so they need ranking again before the limit cuts off
    // the lowest scores.
    sortByScore(boxes, combined);
    // A negative limit cast to size_t would ask resize for an enormous length.
    if (limit < 0)
        limit = 0;
    if (int64_t(combined.size()) > limit)
        combined.resize(size_t(limit));
    return combined;
}

} // namespace kalvo
