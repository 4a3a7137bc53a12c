/*
 * Blurs textures on the GPU in two ways: a Gaussian drawn in two passes, and a masked blur that
 * samples at points scattered over a disc. The setters keep radius, sigma, quality and size under
 * m_lock and turn the disc into m_blurCoefficients, which only the masked blur uses; the Gaussian
 * takes its weights from sigma alone. Both blurs run synchronously on the driver's
 * video-processing queue. They share one set of offscreen renderers, rebuilt by rendererForSize
 * when the texture size changes.
 */
#include "OrbiskCorvex/core/mixer/ZVKBlendoraBlurRenderer.h"

#include "OrbiskCorvex/core/mixer/ZVKBlendoraRendererSupport.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

using namespace zvkmixer;

// Returns null without a driver, so the other methods use the shared driver unchecked. The
// pipeline states and the opacity buffer are made on the video-processing queue, while the sample
// disc is plain CPU work and is built on the calling thread.
std::shared_ptr<ZVKBlendoraBlurRenderer> ZVKBlendoraBlurRenderer::create()
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return nullptr;
    std::shared_ptr<ZVKBlendoraBlurRenderer> renderer(new ZVKBlendoraBlurRenderer());
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        renderer->m_rendererMaskedBlurState = stateFor("vertexShaderWithPerVertexOpacity", "blurFragmentShader");
        renderer->m_gaussianState = stateFor("vertexShaderWithPerVertexOpacity", "gaussianBlurFragmentShader");
        renderer->m_opacitiesBuffer = opacitiesBuffer();
    });
    renderer->updateNormalizedPoissonDiskWithQualityMode(kDefaultBlurQuality);
    return renderer;
}

ZVKBlendoraBlurRenderer::~ZVKBlendoraBlurRenderer()
{
    // The renderers and their texture cache move into the cleanup closure, so they are released
    // with it and not with the members of this object.
    ZVKMetalDriver::sharedDriver()->performCleanup(
        [a = std::move(m_textureRenderer), b = std::move(m_horizontalRenderer), c = std::move(m_destinationRenderer),
            cache = std::move(m_texturesCache)] {});
}

std::uint64_t ZVKBlendoraBlurRenderer::blurRadius() const
{
    std::lock_guard lock(m_lock);
    return m_blurRadius;
}

float ZVKBlendoraBlurRenderer::sigma() const
{
    std::lock_guard lock(m_lock);
    return m_sigma;
}

std::uint64_t ZVKBlendoraBlurRenderer::blurQuality() const
{
    std::lock_guard lock(m_lock);
    return m_blurQuality;
}

platform::Size ZVKBlendoraBlurRenderer::outputSize() const
{
    std::lock_guard lock(m_lock);
    return m_outputSize;
}

// Returns a copy, so a caller can walk the points while another thread replaces the disc.
std::vector<platform::Point> ZVKBlendoraBlurRenderer::normalizedPoissonDisk() const
{
    std::lock_guard lock(m_lock);
    return m_normalizedPoissonDisk;
}

void ZVKBlendoraBlurRenderer::setBlurRadius(std::uint64_t radius)
{
    // The radius ends up in 2..50: 0 and 1 become 2, 80 becomes 50. The lower bound keeps sigma
    // above zero, which the Gaussian divides by; the upper bound limits its number of taps.
    radius = std::min<std::uint64_t>(radius, 50);
    if (radius < 3)
        radius = 2;
    {
        std::lock_guard lock(m_lock);
        if (radius == m_blurRadius)
            return;
        m_blurRadius = radius;
        m_sigma = float(radius) / 1.5f;
    }
    // Called after the scope above has released m_lock, because updateBlurCoefficients takes that
    // lock itself.
    updateBlurCoefficients();
}

void ZVKBlendoraBlurRenderer::setBlurQuality(std::uint64_t quality)
{
    // Finer steps than quality 2 would make millions of samples.
    quality = std::min<std::uint64_t>(quality, 2);
    {
        std::lock_guard lock(m_lock);
        if (quality == m_blurQuality)
            return;
        m_blurQuality = quality;
    }
    // Generates a new disc outside the lock. The points are random, so going to another quality
    // and back does not restore the earlier pattern.
    updateNormalizedPoissonDiskWithQualityMode(quality);
}

void ZVKBlendoraBlurRenderer::setOutputSize(platform::Size size)
{
    {
        std::lock_guard lock(m_lock);
        if (size == m_outputSize)
            return;
        m_outputSize = size;
    }
    updateBlurCoefficients();
}

// Walks a square grid clipped to the circle and shifts each point by a random offset. With radius
// 1000 and step 500, the rows at -500, 0 and 500 hold four points each, so at most 12 result.
std::vector<platform::Point> ZVKBlendoraBlurRenderer::generatePoissonDiskWithRadius(int radius, int step)
{
    // The set drops points that land on the same coordinates after shifting and clamping, and
    // orders the result by x, then y.
    std::set<std::pair<int, int>> points;
    if (radius <= 0 || step <= 0)
        return {};
    const int jitter = int(std::max(0.6 * step, 2.0));
    std::random_device device;
    std::mt19937 random(device());
    auto offset = [&] { return jitter == 0 ? 0 : int(random() % std::uint32_t(jitter)) - jitter / 2; };
    const double r = radius;
    for (int y = -radius; y < radius; y += step) {
        // Half the width of the circle at this row: for y = -500 and radius 1000 it is 866, so x
        // starts at -866.
        const int half = std::abs(int(std::cos(std::asin(y / r)) * r));
        if (half == 0)
            continue;
        for (int x = -half; x < half; x += step) {
            const int px = std::clamp(x + offset(), -half, half);
            // The shift may have moved x, so the height allowed for y is computed again from px.
            // This keeps every point inside the circle.
            const int hh = std::abs(int(std::sin(std::acos(px / r)) * r));
            const int py = std::clamp(y + offset(), -hh, hh);
            points.insert({ px, py });
        }
    }
    std::vector<platform::Point> result;
    result.reserve(points.size());
    for (const auto& [x, y] : points)
        result.push_back({ double(x), double(y) });
    return result;
}

void ZVKBlendoraBlurRenderer::updateNormalizedPoissonDiskWithQualityMode(std::uint64_t quality)
{
    // Grid steps for a disc of radius 1000; a smaller step gives more points. The index is clamped
    // here too, since create() does not go through setBlurQuality.
    static constexpr int kSteps[] = { 500, 333, 250 };
    auto disk = generatePoissonDiskWithRadius(1000, kSteps[std::min<std::uint64_t>(quality, 2)]);
    for (auto& point : disk)
        point = { point.x / 1000, point.y / 1000 };
    {
        std::lock_guard lock(m_lock);
        m_normalizedPoissonDisk = std::move(disk);
    }
    updateBlurCoefficients();
}

void ZVKBlendoraBlurRenderer::updateBlurCoefficients()
{
    std::lock_guard lock(m_lock);
    // Without points or a positive size there is nothing to scale by, and the previous
    // coefficients stay in place.
    if (m_normalizedPoissonDisk.empty() || m_outputSize.width <= 0 || m_outputSize.height <= 0)
        return;
    m_blurCoefficients.clear();
    for (const auto& p : m_normalizedPoissonDisk) {
        // Offsets are stored as x, y pairs in fractions of the texture. A point at x = 0.5 with
        // radius 50 and width 1000 gives 0.025, or 25 pixels. Dividing each axis by its own size
        // keeps the disc round on textures that are not square.
        m_blurCoefficients.push_back(float(p.x * double(m_blurRadius) / m_outputSize.width));
        m_blurCoefficients.push_back(float(p.y * double(m_blurRadius) / m_outputSize.height));
    }
    ++m_coefficientsUpdates;
}

// Must run on the video-processing queue, as both blurs do, because the renderers are not guarded
// by m_lock. The three are always built together for one size.
std::shared_ptr<ZVKMetalTextureRenderer> ZVKBlendoraBlurRenderer::rendererForSize(int width, int height)
{
    if (m_textureRenderer && m_textureRenderer->outputSize() == platform::Size { double(width), double(height) })
        return m_textureRenderer;
    if (m_texturesCache)
        m_texturesCache->flush();
    m_texturesCache = ZVKMetalTextureCache::create();
    m_textureRenderer = offscreenRenderer(width, height, m_texturesCache);
    m_horizontalRenderer = offscreenRenderer(width, height, m_texturesCache);
    m_destinationRenderer = offscreenRenderer(width, height, m_texturesCache);
    if (!m_textureRenderer || !m_horizontalRenderer || !m_destinationRenderer) {
        // The reuse check looks only at m_textureRenderer, so clearing it makes the next call
        // build the whole set again.
        m_textureRenderer = nullptr;
        return nullptr;
    }
    // Results are sampled on the GPU; nobody reads their bytes.
    m_textureRenderer->setReadsBackOutput(false);
    m_horizontalRenderer->setReadsBackOutput(false);
    m_destinationRenderer->setReadsBackOutput(false);
    m_textureRenderer->setRenderPipelineState(m_rendererMaskedBlurState);
    m_textureRenderer->setInputTexturesCount(2);
    setOutputSize({ double(width), double(height) });
    return m_textureRenderer;
}

ZVKTextureRef ZVKBlendoraBlurRenderer::blurredTextureFrom(const ZVKTextureRef& texture)
{
    if (!texture)
        return nullptr;
    ZVKTextureRef result;
    // The block captures locals by reference, which is valid only because this call waits for it
    // to finish.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        const int w = texture->width(), h = texture->height();
        if (!rendererForSize(w, h))
            return;
        const float s = sigma();
        // Separable Gaussian, clamped edges: taps 0..3 sigma, normalised.
        const int reach = int(std::ceil(3 * s));
        std::vector<float> weights(std::size_t(reach) + 1);
        float sum = 0;
        for (int i = 0; i <= reach; ++i) {
            weights[std::size_t(i)] = std::exp(-float(i * i) / (2 * s * s));
            // The kernel is symmetric, so every weight except the centre counts twice. Dividing by
            // this sum keeps the overall brightness.
            sum += i == 0 ? weights[0] : 2 * weights[std::size_t(i)];
        }
        // Layout: a 32-bit tap count, then one float per tap. Radius 3 gives sigma 2, reach 6 and
        // 7 taps, so 32 bytes.
        std::vector<unsigned char> weightBytes(4 + 4 * weights.size());
        const std::int32_t taps = reach + 1;
        std::memcpy(weightBytes.data(), &taps, 4);
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const float weight = weights[i] / sum;
            std::memcpy(weightBytes.data() + 4 + 4 * i, &weight, 4);
        }
        auto vertices = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        auto texCoords
            = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
        placeSprite(vertices, texCoords, w, h, ZVKContentModeScaleToFill, { double(w), double(h) });
        // One texel along x for the first pass, one along y for the second.
        const float steps[2][2] = { { 1.0f / float(w), 0.0f }, { 0.0f, 1.0f / float(h) } };
        ZVKTextureRef input = texture;
        int pass = 0;
        for (const auto& renderer : { m_horizontalRenderer, m_destinationRenderer }) {
            if (!renderer->startRendering())
                break;
            renderer->setRenderPipelineState(m_gaussianState);
            renderer->setInputTexturesCount(1);
            renderer->setInputTexture(input, 0);
            const float* step = steps[pass++];
            renderer->renderSpriteWithPrimitivesOfType(
                ZVKPrimitiveTypeTriangleStrip, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords,
                [&](ZVKRenderCommandEncoder& encoder) {
                    encoder.setVertexBuffer(m_opacitiesBuffer, 0, kBlendoraMetalDriverOpacityBindIndex);
                    encoder.setFragmentBytes(step, 8, 0);
                    encoder.setFragmentBytes(weightBytes.data(), weightBytes.size(), 1);
                },
                nullptr);
            renderer->completeRenderingWithHandler(nullptr, true);
            // The horizontal result becomes the input of the vertical pass.
            input = renderer->outputTexture();
        }
        m_metalBuffersCache.returnBuffer(vertices);
        m_metalBuffersCache.returnBuffer(texCoords);
        // If either pass failed to start, the result stays null, so a texture blurred in one
        // direction only is never returned.
        if (pass == 2)
            result = input;
    });
    return result;
}

ZVKTextureRef ZVKBlendoraBlurRenderer::blurredTextureFromAndMask(
    const ZVKTextureRef& texture, const ZVKTextureRef& mask)
{
    if (!texture || !mask)
        return nullptr;
    ZVKTextureRef result;
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        const int w = texture->width(), h = texture->height();
        auto renderer = rendererForSize(w, h);
        if (!renderer)
            return;
        std::vector<float> coefficients;
        {
            // Copies the coefficients so that m_lock is not held while drawing and setters on
            // other threads can go on.
            std::lock_guard lock(m_lock);
            coefficients = m_blurCoefficients;
        }
        // Counts pairs, so 24 floats make 12 samples. It is taken before the placeholder pair
        // below is added, so an empty list still reports 0.
        const std::int32_t count = std::int32_t(coefficients.size() / 2);
        auto vertices = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        auto texCoords
            = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
        placeSprite(vertices, texCoords, w, h, ZVKContentModeScaleToFill, { double(w), double(h) });
        if (renderer->startRendering()) {
            renderer->setRenderPipelineState(m_rendererMaskedBlurState);
            renderer->setInputTexturesCount(2);
            renderer->setInputTexture(texture, 0);
            renderer->setInputTexture(mask, 1);
            renderer->renderSpriteWithPrimitivesOfType(
                ZVKPrimitiveTypeTriangleStrip, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords,
                [&](ZVKRenderCommandEncoder& encoder) {
                    encoder.setVertexBuffer(m_opacitiesBuffer, 0, kBlendoraMetalDriverOpacityBindIndex);
                    // An empty array still needs a buffer to bind.
                    if (coefficients.empty())
                        coefficients = { 0, 0 };
                    encoder.setFragmentBytes(coefficients.data(), coefficients.size() * sizeof(float), 0);
                    encoder.setFragmentBytes(&count, sizeof count, 1);
                },
                nullptr);
            renderer->completeRenderingWithHandler(nullptr, true);
            result = renderer->outputTexture();
        }
        // Outside the branch above, so the buffers go back to the cache even when rendering did
        // not start.
        m_metalBuffersCache.returnBuffer(vertices);
        m_metalBuffersCache.returnBuffer(texCoords);
    });
    return result;
}
