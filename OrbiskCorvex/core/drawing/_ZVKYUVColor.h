#pragma once

#include "OrbiskCorvex/core/drawing/ZVKColor.h"

#include <cstdint>
#include <memory>

// Luma/chroma working value (U and V centred on 0). Colour-space code 1 selects the BT.709
// weights, every other code the engine's own BT.601-like set.
class _ZVKYUVColor {
public:
    _ZVKYUVColor(const ZVKColor& color, std::uint64_t colorSpace);
    _ZVKYUVColor(float Y, float U, float V, float alpha, std::uint64_t colorSpace);
    static std::unique_ptr<_ZVKYUVColor> newWithZVKColor(const ZVKColor& color, std::uint64_t colorSpace);
    static std::unique_ptr<_ZVKYUVColor> newWithY(float Y, float U, float V, float alpha, std::uint64_t colorSpace);

    struct Weights {
        float Kr, Kg, Kb, Ku, Kv;
    };
    static Weights _convertingWeightsWithColorSpace(std::uint64_t colorSpace);

    float Y = 0, U = 0, V = 0;
    float alpha = 1;
    std::uint64_t colorSpace = 0;

    std::shared_ptr<ZVKColor> zvkColor() const;
};
