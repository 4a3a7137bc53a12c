/*
 * Both filters read a const input and write a new image of equal size, so no result feeds a later
 * pixel. One compares channels separately; the other finds the local edge direction from the luma
 * of four diagonal neighbours and blurs along it.
 */
#pragma once

// CPU references of the mask filters, on float images sampled as the GPU samples them.

#include "OrbiskCorvex/tests/ZVKCpuReference.h"

#include <algorithm>
#include <cmath>

namespace maskref {

// The limit is inclusive and alpha is cut like the colours: at 0.5, a value of 0.5 gives 1 and
// 0.49 gives 0.
inline cpuref::Image threshold(const cpuref::Image& in, float threshold)
{
    cpuref::Image out(in.width, in.height);
    for (size_t i = 0; i < in.pixels.size(); ++i)
        for (int k = 0; k < 4; ++k)
            out.pixels[i][k] = in.pixels[i][k] >= threshold ? 1.0f : 0.0f;
    return out;
}

// FXAA with the published constants; neighbours one texel apart, alpha kept.
inline cpuref::Image fxaa(const cpuref::Image& in)
{
    const float reduceMul = 1.0f / 8.0f, reduceMin = 1.0f / 128.0f, spanMax = 8.0f;
    auto luma = [](const cpuref::Color& c) { return c[0] * 0.299f + c[1] * 0.587f + c[2] * 0.114f; };
    cpuref::Image out(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            auto at = [&](float dx, float dy) {
                return cpuref::sampleBilinear(in, (x + 0.5f + dx) / in.width, (y + 0.5f + dy) / in.height);
            };
            const float nw = luma(at(-1, -1)), ne = luma(at(1, -1)), sw = luma(at(-1, 1)), se = luma(at(1, 1));
            const cpuref::Color m = at(0, 0);
            const float lm = luma(m);
            const float lo = std::min({ lm, nw, ne, sw, se }), hi = std::max({ lm, nw, ne, sw, se });
            // This vector runs along the edge. With a bright row above (nw = ne = 1) and a dark
            // one below, dx = -2 and dy = 0; reduce is 0.0625, rcp 16, and dx is clamped from -32
            // to -8.
            float dx = -((nw + ne) - (sw + se)), dy = (nw + sw) - (ne + se);
            const float reduce = std::max((nw + ne + sw + se) * (0.25f * reduceMul), reduceMin);
            // reduce is at least 1/128, so flat areas do not divide by zero.
            const float rcp = 1.0f / (std::min(std::abs(dx), std::abs(dy)) + reduce);
            dx = std::clamp(dx * rcp, -spanMax, spanMax);
            dy = std::clamp(dy * rcp, -spanMax, spanMax);
            cpuref::Color a {}, b {};
            const auto a1 = at(dx * (1.0f / 3 - 0.5f), dy * (1.0f / 3 - 0.5f));
            const auto a2 = at(dx * (2.0f / 3 - 0.5f), dy * (2.0f / 3 - 0.5f));
            const auto b1 = at(dx * -0.5f, dy * -0.5f);
            const auto b2 = at(dx * 0.5f, dy * 0.5f);
            for (int k = 0; k < 3; ++k) {
                a[k] = 0.5f * (a1[k] + a2[k]);
                b[k] = a[k] * 0.5f + 0.25f * (b1[k] + b2[k]);
            }
            const float lb = luma(b);
            auto& o = out.at(x, y);
            // The wide blur b may reach past the edge; luma outside the neighbourhood's range
            // shows that, and the narrow blur a is taken.
            o = (lb < lo || lb > hi) ? a : b;
            o[3] = m[3];
        }
    return out;
}

} // namespace maskref
