/*
 * Converts colours between RGB and luma/chroma, both ways with the weights picked by the
 * colour-space code. Alpha passes through unchanged, and the code is stored so that the way back
 * uses the same weights.
 */
#include "_ZVKYUVColor.h"

#include <algorithm>

_ZVKYUVColor::Weights _ZVKYUVColor::_convertingWeightsWithColorSpace(std::uint64_t colorSpace)
{
    if (colorSpace == 1)
        return { 0.2126f, 0.7152f, 0.0722f, 1.8556f, 1.5748f };
    return { 0.2989f, 0.5866f, 0.1145f, 1.771f, 1.4022f };
}

_ZVKYUVColor::_ZVKYUVColor(const ZVKColor& color, std::uint64_t space)
    : alpha(color.a())
    , colorSpace(space)
{
    const Weights k = _convertingWeightsWithColorSpace(space);
    // Y must come first, as U and V are scaled differences from it. With code 1, pure red gives Y
    // = 0.2126, U = -0.2126 / 1.8556 = -0.115 and V = 0.7874 / 1.5748 = 0.5.
    Y = k.Kr * color.r() + k.Kg * color.g() + k.Kb * color.b();
    U = (color.b() - Y) / k.Ku;
    V = (color.r() - Y) / k.Kv;
}

_ZVKYUVColor::_ZVKYUVColor(float y, float u, float v, float a, std::uint64_t space)
    : Y(y)
    , U(u)
    , V(v)
    , alpha(a)
    , colorSpace(space)
{
}

std::unique_ptr<_ZVKYUVColor> _ZVKYUVColor::newWithZVKColor(const ZVKColor& color, std::uint64_t space)
{
    return std::make_unique<_ZVKYUVColor>(color, space);
}

std::unique_ptr<_ZVKYUVColor> _ZVKYUVColor::newWithY(float y, float u, float v, float a, std::uint64_t space)
{
    return std::make_unique<_ZVKYUVColor>(y, u, v, a, space);
}

std::shared_ptr<ZVKColor> _ZVKYUVColor::zvkColor() const
{
    const Weights k = _convertingWeightsWithColorSpace(colorSpace);
    const float R = Y + k.Kv * V;
    const float B = Y + k.Ku * U;
    // Solves the luma sum for green, so it needs R and B before clamping.
    const float G = (Y - k.Kb * B - k.Kr * R) / k.Kg;
    auto clamp = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    return ZVKColor::colorWithR(clamp(R), clamp(G), clamp(B), alpha);
}
