/*
 * Recomputes on float images what a rendering pass should produce, so that a test can measure how
 * far a real buffer is from it. Pictures come in through testPattern or fromBuffer, drawQuad
 * samples, shades and blends them into a target image, and maxDifference compares that target with
 * the rendered buffer; toBuffer goes the other way and fills a buffer from an image. Buffers are
 * read and written as four bytes per pixel in the order blue, green, red, alpha, so callers must
 * pass that format.
 */
#pragma once

// CPU versions of what the GL passes compute, for comparing frames: premultiplied RGBA floats,
// axis-aligned textured quads with nearest or bilinear clamp-to-edge sampling, blend modes 0-3.
#include "platform/core/PixelBuffer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace cpuref {

using Color = std::array<float, 4>; // r, g, b, a

// Rows lie one after another without padding. Access through at() has no range check, so the
// samplers clamp their indices first. Widening to size_t before the multiplication keeps the index
// of a large image from overflowing int.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<Color> pixels;
    Image() = default;
    Image(int w, int h, Color fill = { 0, 0, 0, 0 })
        : width(w)
        , height(h)
        , pixels(std::size_t(w) * h, fill)
    {
    }
    Color& at(int x, int y) { return pixels[std::size_t(y) * width + x]; }
    const Color& at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

inline Image fromBuffer(const platform::PixelBuffer& buffer)
{
    Image image(buffer.width(), buffer.height());
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // Rows are found through bytesPerRow, as a buffer's rows may be longer than width · 4
            // bytes.
            const uint8_t* p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
            image.at(x, y) = { p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f };
        }
    return image;
}

// The loops follow the size of the image, so the buffer must be at least as large.
inline void toBuffer(const Image& image, platform::PixelBuffer& buffer)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            uint8_t* p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
            const Color& c = image.at(x, y);
            // Clamping comes before the cast, since a value outside 0 to 255 would wrap in a byte.
            // Halves round up: 0.5 becomes 127.5 and is stored as 128.
            auto q = [](float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
            p[0] = q(c[2]);
            p[1] = q(c[1]);
            p[2] = q(c[0]);
            p[3] = q(c[3]);
        }
}

// Texel values as stored (8 bits), so the reference samples what the GPU samples.
inline Image quantized(const Image& image)
{
    Image out = image;
    for (auto& c : out.pixels)
        for (auto& v : c)
            v = std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f;
    return out;
}

// A u of exactly 1 gives the index width, one past the end, and the clamp brings it back to the
// last texel. The image must have at least one texel.
inline Color sampleNearest(const Image& image, float u, float v)
{
    int x = std::clamp(int(std::floor(u * image.width)), 0, image.width - 1);
    int y = std::clamp(int(std::floor(v * image.height)), 0, image.height - 1);
    return image.at(x, y);
}

inline Color sampleBilinear(const Image& image, float u, float v)
{
    // Texel centres lie at half positions, hence the shift by 0.5. With a width of 4, u = 0.5
    // gives x = 1.5, an even mix of texels 1 and 2.
    const float x = u * image.width - 0.5f;
    const float y = v * image.height - 0.5f;
    // floor, not a plain cast: at u = 0, x is -0.5 and must give x0 = -1 with fx = 0.5. Both
    // neighbours then clamp to texel 0, which yields the pure edge colour; a cast would give x0 =
    // 0 and a negative weight.
    const int x0 = int(std::floor(x));
    const int y0 = int(std::floor(y));
    const float fx = x - x0;
    const float fy = y - y0;
    auto texel = [&](int tx, int ty) {
        return image.at(std::clamp(tx, 0, image.width - 1), std::clamp(ty, 0, image.height - 1));
    };
    Color out {};
    for (int i = 0; i < 4; ++i)
        out[i] = (texel(x0, y0)[i] * (1 - fx) + texel(x0 + 1, y0)[i] * fx) * (1 - fy)
            + (texel(x0, y0 + 1)[i] * (1 - fx) + texel(x0 + 1, y0 + 1)[i] * fx) * fy;
    return out;
}

// Blend modes of the pipeline states: 0 alpha, 1 premultiplied, 2 additive, 3 erase, other: none.
inline Color blend(const Color& source, const Color& destination, int mode)
{
    Color out {};
    // Alpha goes through the same formula as the colours. In mode 0 a source alpha of 0.5 over an
    // opaque pixel leaves 0.25 + 0.5 = 0.75, while mode 1 leaves 0.5 + 0.5 = 1.
    for (int i = 0; i < 4; ++i) {
        switch (mode) {
        case 0:
            out[i] = source[i] * source[3] + destination[i] * (1 - source[3]);
            break;
        case 1:
            out[i] = source[i] + destination[i] * (1 - source[3]);
            break;
        case 2:
            out[i] = source[i] + destination[i];
            break;
        case 3:
            out[i] = destination[i] * (1 - source[3]);
            break;
        default:
            out[i] = source[i];
        }
        out[i] = std::clamp(out[i], 0.0f, 1.0f);
    }
    return out;
}

// Exchanging u0 and u1, or v0 and v1, mirrors the picture. The pixel corners must ascend: a quad
// with x1 <= x0 or y1 <= y0 covers nothing.
struct Quad {
    float x0, y0, x1, y1; // target pixels
    float u0 = 0, v0 = 0, u1 = 1, v1 = 1; // texture coordinates at the corners
};

// Per-pixel shading: the sampled colour (and the pixel's texture coordinate) to an output colour.
using Shader = std::function<Color(const Color& sampled, float u, float v)>;

// The source must be another image than the target, because pixels are overwritten while later
// ones are still being sampled.
inline void drawQuad(Image& target, const Quad& quad, const Image& source, int blendMode = 1, bool bilinear = true,
    const Shader& shader = nullptr)
{
    for (int y = 0; y < target.height; ++y)
        for (int x = 0; x < target.width; ++x) {
            const float cx = x + 0.5f;
            const float cy = y + 0.5f;
            // A pixel counts when its centre is inside, with the left and top edges included and
            // the right and bottom ones excluded, so quads that share an edge never draw a pixel
            // twice. With x0 = 1 and x1 = 3 the centres 1.5 and 2.5 get u = 0.25 and 0.75. Empty
            // quads stop here, before the division by their size.
            if (cx < quad.x0 || cx >= quad.x1 || cy < quad.y0 || cy >= quad.y1)
                continue;
            const float u = quad.u0 + (cx - quad.x0) / (quad.x1 - quad.x0) * (quad.u1 - quad.u0);
            const float v = quad.v0 + (cy - quad.y0) / (quad.y1 - quad.y0) * (quad.v1 - quad.v0);
            Color c = bilinear ? sampleBilinear(source, u, v) : sampleNearest(source, u, v);
            if (shader)
                c = shader(c, u, v);
            target.at(x, y) = blend(c, target.at(x, y), blendMode);
        }
}

// Largest difference, in 8-bit steps, between a buffer and the reference.
inline int maxDifference(
    const platform::PixelBuffer& buffer, const Image& reference, int* atX = nullptr, int* atY = nullptr)
{
    int worst = 0;
    for (int y = 0; y < reference.height; ++y)
        for (int x = 0; x < reference.width; ++x) {
            const uint8_t* p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
            const Color& c = reference.at(x, y);
            const int expected[4] = { int(std::lround(c[2] * 255)), int(std::lround(c[1] * 255)),
                int(std::lround(c[0] * 255)), int(std::lround(c[3] * 255)) };
            for (int i = 0; i < 4; ++i) {
                const int d = std::abs(int(p[i]) - expected[i]);
                // The strict comparison keeps the first of equally large differences in row order.
                // When nothing differs, atX and atY are not written, so callers should initialise
                // them.
                if (d > worst) {
                    worst = d;
                    if (atX)
                        *atX = x;
                    if (atY)
                        *atY = y;
                }
            }
        }
    return worst;
}

// A deterministic opaque-and-translucent test picture (premultiplied).
inline Image testPattern(int width, int height, int seed = 0)
{
    Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Every fifth diagonal is translucent, and the colours are multiplied by the same
            // alpha. After quantized that alpha is 128 / 255, not exactly 0.5.
            const float a = ((x + y + seed) % 5 == 0) ? 0.5f : 1.0f;
            image.at(x, y) = { a * ((x * 37 + seed * 11) % 256) / 255.0f, a * ((y * 53 + seed * 7) % 256) / 255.0f,
                a * (((x ^ y) * 29 + seed) % 256) / 255.0f, a };
        }
    return quantized(image);
}

} // namespace cpuref
