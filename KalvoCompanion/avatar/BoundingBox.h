#pragma once

#include <cstdint>
#include <vector>

namespace kalvo {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// A detector's candidate: its class, confidence and box (in the detector's coordinates).
struct BoundingBox {
    int64_t classIndex;
    float score;
    Rect rect;
};

// Intersection over union in [0, 1]; 0 when either rectangle has no area.
float intersectionOverUnion(const Rect& a, const Rect& b);

// Greedy suppression over the candidate positions: highest score first (stable for equal
// scores), a candidate dropped when it overlaps a kept box by more than `iouThreshold`, at most
// `limit` kept. Positions outside `boxes` are ignored; a negative limit keeps nothing.
std::vector<int64_t> nonMaximumSuppression(
    const std::vector<BoundingBox>& boxes, const std::vector<int64_t>& indices, int64_t limit, float iouThreshold);
std::vector<int64_t> nonMaximumSuppression(const std::vector<BoundingBox>& boxes, int64_t limit, float iouThreshold);

// Per class 0..classCount-1: candidates scoring above `scoreThreshold`, suppressed within the
// class only; then all kept positions by score (stable), at most `limit`.
std::vector<int64_t> nonMaximumSuppressionPerClass(int64_t classCount, const std::vector<BoundingBox>& boxes,
    int64_t limitPerClass, int64_t limit, float scoreThreshold, float iouThreshold);

} // namespace kalvo
