/*
 * Checks GPU postprocessing filters against plain CPU arithmetic. A table of cases pairs a filter
 * factory with a reference function; the main test renders one test pattern through render(),
 * which blocks until the GPU work completes, then computes the expected colour at the centre of
 * each output pixel and compares the two images. Further tests cover parameters, the buffers bound
 * for the shader, lifetime of the customisation step, and an oversized lookup image. A filter has
 * to be configured and given its input texture before it renders.
 */
#include "OrbiskCorvex/core/filters/ZVKBlendoraPostprocessingFilter.h"
#include "OrbiskCorvex/tests/ZVKGpuTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

using namespace gputest;
using cpuref::Color;

namespace {

// Source and output share this size, so an output pixel centre falls on a source texel centre and
// plain sampling needs no blending between texels. The ratio H / W is 0.5625.
constexpr int W = 64;
constexpr int H = 36;
// The weights add up to 1, so a grey input keeps its value as luminance.
const float kLuma[3] = { 0.2125f, 0.7154f, 0.0721f };

float luminance(const Color& c)
{
    return c[0] * kLuma[0] + c[1] * kLuma[1] + c[2] * kLuma[2];
}

// The result runs from 0 at e0 to 1 at e1 with a flat slope at both ends; halfway, t = 0.5 gives
// 0.25 * 2 = 0.5. The edges must differ, since their difference is the divisor.
float smoothstep(float e0, float e1, float x)
{
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

// Alpha passes through untouched. Callers that clamp f to c[3] thereby keep colour no greater than
// alpha, as premultiplied pixels require.
Color mapRgb(const Color& c, const std::function<float(float)>& f)
{
    return { f(c[0]), f(c[1]), f(c[2]), c[3] };
}

// Renders `filter` over `source` (the output's size) and answers the output buffer.
PixelBufferRef render(const std::shared_ptr<ZVKBlendoraPostprocessingFilter>& filter, const cpuref::Image& source)
{
    ZVKMetalTextureCacheRef cache;
    ZVKMetalTextureCacheCreate(&cache);
    filter->configureWithOutputImageSize({ W, H }, ZVKPixelBuffer::defaultAttributesWithWidth(W, H), cache);
    auto texture = textureFromImage(cache, source);
    filter->setInputTexture(texture->texture(), 0);
    // The handler captures this promise by reference, so the wait below also keeps it alive until
    // the handler has run. There is no timeout: a handler that is not called hangs the test.
    std::promise<void> done;
    filter->renderWithCompletionHandler([&] { done.set_value(); });
    done.get_future().wait();
    return PixelBufferRef::retain(filter->outputPixelBuffer());
}

// The reference closures may capture locals of the test body, such as the lookup tables, by
// reference, so a case must not outlive the test that builds it.
struct FilterCase {
    const char* name;
    std::function<std::shared_ptr<ZVKBlendoraPostprocessingFilter>()> make;
    // Output colour at texture coordinate (u, v) of the source.
    std::function<Color(const cpuref::Image& source, float u, float v)> reference;
};

Color sobelReference(const cpuref::Image& s, float u, float v, bool sketch)
{
    const float tw = 1.0f / W, th = 1.0f / H;
    // Offsets are given in texels and turned into texture coordinates here, so l(-1, 1) is the
    // neighbour one column left and one row further along v.
    auto l = [&](float du, float dv) { return luminance(cpuref::sampleBilinear(s, u + du * tw, v + dv * th)); };
    // Weighted row at v + 1 minus the row at v - 1. The weights cancel on a flat area, giving 0; a
    // full step from black to white gives 1 + 2 + 1 = 4, which the clamp below cuts to 1.
    const float h = -l(-1, -1) - 2 * l(0, -1) - l(1, -1) + l(-1, 1) + 2 * l(0, 1) + l(1, 1);
    const float vv = -l(-1, 1) - 2 * l(-1, 0) - l(-1, -1) + l(1, 1) + 2 * l(1, 0) + l(1, -1);
    float e = std::clamp(std::sqrt(h * h + vv * vv), 0.0f, 1.0f);
    if (sketch)
        e = 1 - e;
    // Alpha is fixed at 1 here, unlike the other references, which derive it from the source.
    return { e, e, e, 1 };
}

Color lookupReference(const cpuref::Image& table, const Color& c)
{
    // The table is an 8 by 8 grid of 64-texel tiles, one tile per blue step. Blue 0.5 gives 31.5,
    // so the result mixes tile 31 (column 7, row 3) with tile 32 (column 0, row 4) at equal
    // weight.
    const float blue = c[2] * 63.0f;
    auto quad = [](float b) { return std::array<float, 2> { std::floor(std::fmod(b, 8.0f)), std::floor(b / 8.0f) }; };
    const auto q1 = quad(std::floor(blue));
    const auto q2 = quad(std::ceil(blue));
    // Red and green address texel centres inside one tile: 0 maps to 0.5 / 512 and 1 to 63.5 /
    // 512. Without the half texel, bilinear sampling at a tile's border would blend in the
    // neighbouring tile, which belongs to another blue step.
    const float inR = 0.5f / 512 + (63.0f / 512) * std::clamp(c[0], 0.0f, 1.0f);
    const float inG = 0.5f / 512 + (63.0f / 512) * std::clamp(c[1], 0.0f, 1.0f);
    const Color c1 = cpuref::sampleBilinear(table, q1[0] * 0.125f + inR, q1[1] * 0.125f + inG);
    const Color c2 = cpuref::sampleBilinear(table, q2[0] * 0.125f + inR, q2[1] * 0.125f + inG);
    // When blue lands on a whole step, floor and ceil pick the same tile and f is 0, so no
    // blending takes place.
    const float f = blue - std::floor(blue);
    return { c1[0] + (c2[0] - c1[0]) * f, c1[1] + (c2[1] - c1[1]) * f, c1[2] + (c2[2] - c1[2]) * f, c[3] };
}

cpuref::Image imageFrom(const QImage& image)
{
    cpuref::Image out(image.width(), image.height());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            out.at(x, y) = { qRed(p) / 255.0f, qGreen(p) / 255.0f, qBlue(p) / 255.0f, qAlpha(p) / 255.0f };
        }
    return out;
}

Color pixellateSample(const cpuref::Image& s, float u, float v, float fraction, float aspect)
{
    // aspect is height over width, so dividing by it makes cells square in pixels: at 0.1 on 64 by
    // 36 a cell is 6.4 pixels both ways.
    const float du = fraction, dv = fraction / aspect;
    // Moves to the centre of the enclosing cell: u = 0.23 with du = 0.1 leaves 0.03, giving 0.2 +
    // 0.05 = 0.25.
    const float su = u - std::fmod(u, du) + 0.5f * du;
    const float sv = v - std::fmod(v, dv) + 0.5f * dv;
    return cpuref::sampleBilinear(s, su, sv);
}

TEST(ZVKBlendoraPostprocessingFilter, EveryFilterMatchesTheCpuReference)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    const float aspect = float(H) / float(W);
    // The matrix comes from the filter class itself, so the sepia case checks how it is applied,
    // not the values it holds.
    const auto sepia = ZVKSepiaBlendoraPostprocessingFilter::sepiaMatrix();
    const auto lut8mm
        = cpuref::quantized(imageFrom(ZVKLookupBlendoraPostprocessingFilter::lookupImageNamed("lookup_8mm")));
    const auto lutGreenwich
        = cpuref::quantized(imageFrom(ZVKLookupBlendoraPostprocessingFilter::lookupImageNamed("lookup_greenwich")));
    const auto lutIdentity
        = cpuref::quantized(imageFrom(ZVKLookupBlendoraPostprocessingFilter::lookupImageNamed("lookup")));

    const std::vector<FilterCase> cases {
        { "brightness", [] { return ZVKBrightnessBoostBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) {
                Color c = cpuref::sampleBilinear(s, u, v);
                // The upper limit is alpha rather than 1, so a brightened translucent pixel stays
                // validly premultiplied.
                return mapRgb(c, [&](float x) { return std::clamp(x * 1.5f, 0.0f, c[3]); });
            } },
        { "color boost", [] { return ZVKColorBoostBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) {
                Color c = cpuref::sampleBilinear(s, u, v);
                const float g = luminance(c);
                // Pushes each channel away from grey to twice its distance: with g = 0.5, a value
                // of 0.6 becomes 0.7.
                return mapRgb(c, [&](float x) { return std::clamp(g + (x - g) * 2.0f, 0.0f, c[3]); });
            } },
        { "contrast", [] { return ZVKContrastBoostBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) {
                Color c = cpuref::sampleBilinear(s, u, v);
                // The pivot is half of alpha, which is mid-grey in premultiplied terms. For an
                // opaque pixel 0.6 becomes 0.9, and 0.7 would reach 1.3 and is clamped to 1.
                return mapRgb(c, [&](float x) { return std::clamp((x - 0.5f * c[3]) * 4 + 0.5f * c[3], 0.0f, c[3]); });
            } },
        { "colour matrix", [] { return ZVKColorMatrixBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) { return cpuref::sampleBilinear(s, u, v); } },
        { "sepia", [] { return ZVKSepiaBlendoraPostprocessingFilter::create(); },
            [&](const cpuref::Image& s, float u, float v) {
                // Output channel i is the dot product of matrix row i, stored at m[i * 4] onwards,
                // with the input colour. Alpha goes through the matrix too.
                Color c = cpuref::sampleBilinear(s, u, v), out {};
                for (int i = 0; i < 4; ++i)
                    out[i] = std::clamp(c[0] * sepia.m[i * 4] + c[1] * sepia.m[i * 4 + 1] + c[2] * sepia.m[i * 4 + 2]
                            + c[3] * sepia.m[i * 4 + 3],
                        0.0f, 1.0f);
                return out;
            } },
        { "edge detection", [] { return ZVKEdgeDetectionBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) { return sobelReference(s, u, v, false); } },
        { "sketch", [] { return ZVKSketchBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) { return sobelReference(s, u, v, true); } },
        { "grayscale", [] { return ZVKGrayScaleBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) {
                Color c = cpuref::sampleBilinear(s, u, v);
                const float g = luminance(c);
                return Color { g, g, g, c[3] };
            } },
        { "lookup", [] { return ZVKLookupBlendoraPostprocessingFilter::create(); },
            [&](const cpuref::Image& s, float u, float v) {
                return lookupReference(lutIdentity, cpuref::sampleBilinear(s, u, v));
            } },
        { "lookup 8mm", [] { return ZVKLookup8mmBlendoraPostprocessingFilter::create(); },
            [&](const cpuref::Image& s, float u, float v) {
                return lookupReference(lut8mm, cpuref::sampleBilinear(s, u, v));
            } },
        { "lookup greenwich", [] { return ZVKLookupGreenwichBlendoraPostprocessingFilter::create(); },
            [&](const cpuref::Image& s, float u, float v) {
                return lookupReference(lutGreenwich, cpuref::sampleBilinear(s, u, v));
            } },
        { "pixellate",
            [] {
                auto f = ZVKPixellateBlendoraPostprocessingFilter::create();
                // At the default of 0.008 a cell would be about half a pixel wide on this 64-pixel
                // output; 0.1 makes cells large enough to see.
                f->setFractionalWidthOfAPixel(0.1f);
                return f;
            },
            [&](const cpuref::Image& s, float u, float v) { return pixellateSample(s, u, v, 0.1f, aspect); } },
        { "polka dot",
            [] {
                auto f = ZVKPolkaDotBlendoraPostprocessingFilter::create();
                f->setFractionalWidthOfAPixel(0.1f);
                return f;
            },
            [&](const cpuref::Image& s, float u, float v) {
                const float du = 0.1f, dv = 0.1f / aspect;
                const float su = u - std::fmod(u, du) + 0.5f * du;
                const float sv = v - std::fmod(v, dv) + 0.5f * dv;
                // The vertical distance is scaled by aspect so both axes are measured in fractions
                // of the width; otherwise the dots would be ellipses.
                const float d = std::hypot(su - u, (sv - v) * aspect);
                Color c = cpuref::sampleBilinear(s, su, sv);
                // The radius is nine tenths of half a cell, 0.045. Outside it the colour turns
                // black while alpha stays.
                const float inside = d <= 0.5f * 0.1f * 0.9f ? 1.0f : 0.0f;
                return Color { c[0] * inside, c[1] * inside, c[2] * inside, c[3] };
            } },
        { "posterize", [] { return ZVKPosterizeBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) {
                Color c = cpuref::sampleBilinear(s, u, v);
                // The loop covers alpha as well. Values snap to thirds: 0.4 gives floor(1.7) / 3,
                // about 0.333.
                for (auto& x : c)
                    x = std::floor(x * 3 + 0.5f) / 3;
                return c;
            } },
        { "vignette", [] { return ZVKVignetteBlendoraPostprocessingFilter::create(); },
            [](const cpuref::Image& s, float u, float v) {
                Color c = cpuref::sampleBilinear(s, u, v);
                // Distance is taken in texture coordinates without aspect correction. A corner is
                // about 0.707 from the centre, short of 0.75, so it darkens by roughly 97 % and
                // not fully.
                const float amount = smoothstep(0.3f, 0.75f, std::hypot(u - 0.5f, v - 0.5f));
                return mapRgb(c, [&](float x) { return x * (1 - amount); });
            } },
    };
    ASSERT_EQ(cases.size(), 15u);

    const auto source = cpuref::testPattern(W, H, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto filter = c.make();
        ASSERT_NE(filter, nullptr);
        // This also holds for the colour matrix filter, although its default output equals the
        // source.
        EXPECT_FALSE(filter->isIdentity());
        auto output = render(filter, source);
        ASSERT_TRUE(output);
        cpuref::Image expected(W, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                expected.at(x, y) = c.reference(source, (x + 0.5f) / W, (y + 0.5f) / H);
        int px = -1, py = -1;
        // One step of difference is allowed for rounding between GPU and CPU arithmetic; px and py
        // name the place of the mismatch in the failure message.
        EXPECT_LE(cpuref::maxDifference(*output, expected, &px, &py), 1) << "at " << px << "," << py;
    }

    // The base filter is an exact copy.
    auto base = ZVKBlendoraPostprocessingFilter::create();
    EXPECT_TRUE(base->isIdentity());
    EXPECT_EQ(cpuref::maxDifference(*render(base, source), source), 0);
}

TEST(ZVKBlendoraPostprocessingFilter, ParametersAndConfiguration)
{
    auto pixellate = ZVKPixellateBlendoraPostprocessingFilter::create();
    auto polka = ZVKPolkaDotBlendoraPostprocessingFilter::create();
    EXPECT_FLOAT_EQ(pixellate->fractionalWidthOfAPixel(), 0.008f);
    EXPECT_FLOAT_EQ(polka->fractionalWidthOfAPixel(), 0.015f);
    // Landscape and portrait must give the same ratio, the shorter side over the longer, 1080 /
    // 1920. No texture cache is passed because nothing is rendered.
    for (auto size : { platform::Size { 1920, 1080 }, platform::Size { 1080, 1920 } }) {
        pixellate->configureWithOutputImageSize(size, ZVKPixelBuffer::defaultAttributesWithWidth(16, 16), nullptr);
        EXPECT_FLOAT_EQ(pixellate->aspectRatio(), 0.5625f);
        EXPECT_FLOAT_EQ(*static_cast<const float*>(pixellate->aspectRatioBuffer()->contents()), 0.5625f);
    }
    // Polka dot binds three fragment buffers.
    ZVKRenderCommandEncoder encoder;
    polka->customizationBlock()(encoder);
    EXPECT_EQ(encoder.fragmentBuffersCount(), 3u);

    // Texel sizes are set by the first configuration only.
    auto edges = ZVKEdgeDetectionBlendoraPostprocessingFilter::create();
    edges->configureWithOutputImageSize({ 1920, 1080 }, ZVKPixelBuffer::defaultAttributesWithWidth(16, 16), nullptr);
    edges->configureWithOutputImageSize({ 1280, 720 }, ZVKPixelBuffer::defaultAttributesWithWidth(16, 16), nullptr);
    // Still 1 / 1920, where the second configuration would have given 1 / 1280.
    EXPECT_FLOAT_EQ(edges->texelWidth(), 1.0f / 1920);
    EXPECT_FLOAT_EQ(edges->texelHeight(), 1.0f / 1080);

    auto vignette = ZVKVignetteBlendoraPostprocessingFilter::create();
    vignette->setVignetteCenter({ 0.25, 0.75 });
    // Both coordinates are exactly representable as float, so the comparisons below can be exact.
    const float* centre = static_cast<const float*>(vignette->vignetteCenterBuffer()->contents());
    EXPECT_EQ(centre[0], 0.25f);
    EXPECT_EQ(centre[1], 0.75f);
    EXPECT_EQ(ZVKPosterizeBlendoraPostprocessingFilter::create()->colorLevels(), 3u);

    // The customisation step holds its filter weakly.
    auto brightness = ZVKBrightnessBoostBlendoraPostprocessingFilter::create();
    auto block = brightness->customizationBlock();
    // Drops the last strong reference. The block must then leave the encoder untouched instead of
    // reaching into a destroyed filter.
    brightness.reset();
    ZVKRenderCommandEncoder after;
    block(after);
    EXPECT_EQ(after.fragmentBuffersCount(), 0u);
}

TEST(ZVKBlendoraPostprocessingFilter, ALookupImageTooLargeForTheDeviceDrawsNothing)
{
    auto lookup = ZVKLookupBlendoraPostprocessingFilter::create();
    const int max = int(ZVKMetalDriver::sharedDriver()->maxSupportedTextureSize().width);
    // One pixel over the limit in width and a single row high, which exceeds the device limit
    // while using little memory.
    lookup->setFilterImage(QImage(max + 1, 1, QImage::Format_ARGB32_Premultiplied));
    ZVKMetalTextureCacheRef cache;
    ZVKMetalTextureCacheCreate(&cache);
    lookup->configureWithOutputImageSize({ 8, 8 }, ZVKPixelBuffer::defaultAttributesWithWidth(8, 8), cache);
    lookup->setInputTexture(textureFromImage(cache, cpuref::testPattern(8, 8))->texture(), 0);
    bool completed = false;
    lookup->renderWithCompletionHandler([&] { completed = true; });
    // Unlike render(), this test waits on no promise. The two empty onVideo calls stand between
    // the request and the reads of the output and the flag, so they must stay ahead of those
    // reads.
    onVideo([] {});
    onVideo([] {});
    ASSERT_NE(lookup->outputPixelBuffer(), nullptr);
    // Only the cleared target: transparent.
    EXPECT_EQ(cpuref::maxDifference(*lookup->outputPixelBuffer(), cpuref::Image(8, 8)), 0);
    EXPECT_TRUE(completed); // the pass itself completes
}

} // namespace
