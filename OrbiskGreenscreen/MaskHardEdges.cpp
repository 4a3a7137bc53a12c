#include "OrbiskGreenscreen/MaskHardEdges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// The FXAA pass's constants (shaders/filterKernel.frag).
constexpr float kReduceMul = 1.0f / 8.0f;
constexpr float kReduceMin = 1.0f / 128.0f;
constexpr float kSpanMax = 8.0f;
// The luma of a grey pixel of value v is v times this (about 1).
constexpr float kLuma = 0.299f + 0.587f + 0.114f;

struct Plane {
    const uint8_t* values;
    int width, height;

    uint8_t at(int x, int y) const
    {
        return values[size_t(std::clamp(y, 0, height - 1)) * size_t(width) + size_t(std::clamp(x, 0, width - 1))];
    }
    // Bilinear between texel centres, clamped at the borders, as the GPU samples; (x, y) in pixels
    // from the pixel's centre.
    float sample(float x, float y) const
    {
        const float fx0 = std::floor(x), fy0 = std::floor(y);
        const int x0 = int(fx0), y0 = int(fy0);
        const float fx = x - fx0, fy = y - fy0;
        const float top = float(at(x0, y0)) * (1 - fx) + float(at(x0 + 1, y0)) * fx;
        const float bottom = float(at(x0, y0 + 1)) * (1 - fx) + float(at(x0 + 1, y0 + 1)) * fx;
        return top * (1 - fy) + bottom * fy;
    }
};

// The FXAA value (0...1) of a pixel whose diagonal neighbours are not all its own value.
float smoothed(const Plane& plane, int x, int y)
{
    const float nw = kLuma * float(plane.at(x - 1, y - 1)), ne = kLuma * float(plane.at(x + 1, y - 1));
    const float sw = kLuma * float(plane.at(x - 1, y + 1)), se = kLuma * float(plane.at(x + 1, y + 1));
    const float m = kLuma * float(plane.at(x, y));
    const float lo = std::min({ m, nw, ne, sw, se }), hi = std::max({ m, nw, ne, sw, se });
    float dx = -((nw + ne) - (sw + se)), dy = (nw + sw) - (ne + se);
    const float reduce = std::max((nw + ne + sw + se) * (0.25f * kReduceMul), kReduceMin);
    const float rcp = 1.0f / (std::min(std::abs(dx), std::abs(dy)) + reduce);
    dx = std::clamp(dx * rcp, -kSpanMax, kSpanMax);
    dy = std::clamp(dy * rcp, -kSpanMax, kSpanMax);
    auto at = [&](float k) { return plane.sample(float(x) + dx * k, float(y) + dy * k); };
    const float a = 0.5f * (at(1.0f / 3.0f - 0.5f) + at(2.0f / 3.0f - 0.5f));
    const float b = a * 0.5f + 0.25f * (at(-0.5f) + at(0.5f));
    const float lumaB = kLuma * b;
    return (lumaB < lo || lumaB > hi) ? a : b;
}

} // namespace

void MaskHardEdges::apply(const platform::PixelBuffer& mask, float threshold, platform::PixelBuffer& out)
{
    const int width = mask.width(), height = mask.height();
    if (width <= 0 || height <= 0 || out.width() != width || out.height() != height)
        return;
    // The threshold as the GPU applies it to a normalised texel.
    std::array<uint8_t, 256> above {};
    for (int v = 0; v < 256; ++v)
        above[size_t(v)] = float(v) / 255.0f >= threshold ? 1 : 0;
    uint8_t* plane = binary(width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = mask.baseAddress() + size_t(y) * size_t(mask.bytesPerRow());
        uint8_t* row = plane + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x)
            row[x] = above[in[4 * x]];
    }
    smooth(out);
}

uint8_t* MaskHardEdges::binary(int width, int height)
{
    m_width = std::max(width, 0);
    m_height = std::max(height, 0);
    m_binary.resize(size_t(m_width) * size_t(m_height));
    return m_binary.data();
}

namespace {

// One pixel whose diagonal neighbours may differ from it: smoothed when one does. Kept out of line
// so that the scan over a row stays in registers.
__attribute__((noinline)) void smoothPixel(const Plane& plane, int x, int y, uint32_t* target)
{
    const int nw = plane.at(x - 1, y - 1), ne = plane.at(x + 1, y - 1);
    const int sw = plane.at(x - 1, y + 1), se = plane.at(x + 1, y + 1);
    const int m = plane.at(x, y);
    if (nw == m && ne == m && sw == m && se == m)
        return;
    const uint32_t v = uint32_t(std::lround(std::clamp(smoothed(plane, x, y), 0.0f, 1.0f) * 255.0f));
    target[x] = v * 0x010101u | uint32_t(m ? 0xff000000u : 0u);
}

// Row `y` of `out`: flat everywhere (white or black, alpha too), then the outline's pixels.
GS_VECTOR_CLONES void smoothRow(const Plane& plane, int y, uint8_t* __restrict outline, uint32_t* __restrict target)
{
    const int width = plane.width;
    const uint8_t* __restrict up = plane.values + size_t(std::max(y - 1, 0)) * size_t(width);
    const uint8_t* __restrict row = plane.values + size_t(y) * size_t(width);
    const uint8_t* __restrict down = plane.values + size_t(std::min(y + 1, plane.height - 1)) * size_t(width);
    for (int x = 0; x < width; ++x)
        target[x] = uint32_t(row[x]) * 0xffffffffu;
    for (int x = 1; x + 1 < width; ++x)
        outline[x]
            = uint8_t((up[x - 1] ^ row[x]) | (up[x + 1] ^ row[x]) | (down[x - 1] ^ row[x]) | (down[x + 1] ^ row[x]));
    outline[0] = 1; // the border columns read clamped neighbours: done the slow way
    outline[width - 1] = 1;
    for (int x = 0; x < width;) {
        // Eight pixels off the outline at a time: inside and outside cost a load each.
        uint64_t eight = 1;
        if (x + 8 <= width)
            std::memcpy(&eight, outline + x, sizeof(eight));
        if (eight == 0) {
            x += 8;
            continue;
        }
        if (outline[x])
            smoothPixel(plane, x, y, target);
        ++x;
    }
}

} // namespace

void MaskHardEdges::smooth(platform::PixelBuffer& out, const RowStripes& stripes)
{
    const int width = m_width, height = m_height;
    if (width <= 0 || height <= 0 || out.width() != width || out.height() != height)
        return;
    const Plane plane { m_binary.data(), width, height };
    // Rows apart (each stripe writes its own rows of `out`).
    stripes(height, [&](int first, int end) {
        std::vector<uint8_t> outline(static_cast<size_t>(width));
        for (int y = first; y < end; ++y)
            smoothRow(plane, y, outline.data(),
                reinterpret_cast<uint32_t*>(out.baseAddress() + size_t(y) * size_t(out.bytesPerRow())));
    });
}
