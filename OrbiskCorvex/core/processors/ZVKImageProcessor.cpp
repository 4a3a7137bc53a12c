/*
 * Turns video frames into new buffers on the GPU: one processor makes a softened mask by keying
 * out a colour, the other cuts back green spill. Frame work runs on the video processing queue
 * while the caller waits, so its lambdas can capture locals by reference. The chroma key setters
 * change a field and its GPU buffer together under one lock, and the passes take that lock again
 * while binding those buffers. Both processors draw a full-frame sprite and keep pipelines,
 * renderers and caches between frames, setting the renderers up again when the frame size changes.
 * An empty result means that no buffer could be made.
 */
#include "OrbiskCorvex/core/processors/ZVKImageProcessor.h"

#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/utilities/GSGPU.h"

#include <cmath>
#include <cstring>

namespace {

// Blocks until the work has run, which is what lets callers fill a local result inside the lambda
// and return it afterwards. The driver is used without a check here, so both create methods test
// for it first.
void onVideoQueue(const std::function<void()>& work)
{
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(work);
}

// The buffer must hold at least four bytes, the size of one float.
void writeFloat(const ZVKGpuBufferRef& buffer, float value)
{
    std::memcpy(buffer->contents(), &value, 4);
}

// One opacity of 1 for each sprite vertex, so the sprite is drawn fully opaque. The draws in this
// file bind it at vertex index 3 for the shader that takes opacity per vertex.
ZVKGpuBufferRef opacities()
{
    auto buffer = std::make_shared<ZVKGpuBuffer>(4 * ZVKCoordinatesHelper::spriteVerticesCount);
    auto* values = static_cast<float*>(buffer->contents());
    for (std::uint64_t i = 0; i < ZVKCoordinatesHelper::spriteVerticesCount; ++i)
        values[i] = 1.0f;
    return buffer;
}

// A full-frame sprite for a frame of this size.
void fillFullFrameSprite(const ZVKGpuBufferRef& vertices, const ZVKGpuBufferRef& texCoords, int width, int height)
{
    const platform::Size size { double(width), double(height) };
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(platform::Rect(0, 0, size.width, size.height), size,
        platform::Rect(0, 0, size.width, size.height), ZVKContentModeScaleToFill, platform::Rect(0, 0, 1, 1), size, 4,
        false, static_cast<float*>(vertices->contents()), static_cast<float*>(texCoords->contents()));
}

// Gives a renderer with a BGRA, IOSurface-backed output of the given size, or null when creating
// or configuring it fails, so a caller does not get one that is only half set up.
std::shared_ptr<ZVKMetalTextureRenderer> rendererForSize(int width, int height, const ZVKMetalTextureCacheRef& cache)
{
    auto renderer = ZVKMetalTextureRenderer::create();
    ZVKPixelBufferAttributes attributes;
    attributes.ioSurfaceProperties = true;
    attributes.setPixelBufferWidth(std::uint64_t(width), std::uint64_t(height));
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    if (!renderer || !renderer->configureWithOutputImageSize({ double(width), double(height) }, attributes, cache))
        return nullptr;
    return renderer;
}

// Builds a pipeline from two shader names through the generator's cache. The callers also keep the
// result in a member, so the name lookup is not repeated for every frame.
ZVKRenderPipelineStateRef stateFor(const char* vertex, const char* fragment)
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    return driver->pipelineStateGenerator()->generateCachedState(
        driver->newFunctionWithName(vertex), driver->newFunctionWithName(fragment));
}

} // namespace

// ---- base

PixelBufferRef ZVKImageProcessor::processPixelBuffer(platform::PixelBuffer*, bool)
{
    // The base makes no mask. The one-argument overload in the header ends up here, with
    // postprocessing on, unless a subclass overrides this one.
    return nullptr;
}

PixelBufferRef ZVKImageProcessor::postprocessMaskBuffer(platform::PixelBuffer*, platform::PixelBuffer*)
{
    return nullptr;
}

// Turns the weak reference into a strong one under the lock, so the delegate stays alive while the
// caller uses it. Null when none was set or it has already gone.
std::shared_ptr<ZVKImageProcessorDelegate> ZVKImageProcessor::delegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_delegate.lock();
}

void ZVKImageProcessor::setDelegate(std::weak_ptr<ZVKImageProcessorDelegate> delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_delegate = std::move(delegate);
}

// The delegate lock is already released when the callback runs, so the delegate may call
// setDelegate from inside it without blocking on itself.
void ZVKImageProcessor::notifyParametersChanged()
{
    if (auto d = delegate())
        d->imageProcessorParametersChanged(this);
}

bool ZVKImageProcessor::currentDeviceMeetsRecommendedPerformanceRequirements()
{
    if (!isSupported())
        return false;
    auto name = GSGPU::discreteGPUName();
    if (!name)
        return false;
    // A name made only of blanks counts as no discrete GPU: for " \n" the search finds nothing and
    // the answer is false.
    const auto first = name->find_first_not_of(" \t\r\n");
    return first != std::string::npos;
}

// ---- chroma key

std::shared_ptr<ZVKChromaKeyImageProcessor> ZVKChromaKeyImageProcessor::create()
{
    if (!ZVKMetalDriver::sharedDriver())
        return nullptr;
    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<ZVKChromaKeyImageProcessor> processor(new ZVKChromaKeyImageProcessor());
    // The parameter buffers have to exist before the setters below run, because the setters copy
    // straight into them. The colour takes 16 bytes, four floats; the others hold one float each.
    onVideoQueue([&] {
        processor->m_colorToReplaceBuffer = std::make_shared<ZVKGpuBuffer>(16);
        processor->m_thresholdSensitivityBuffer = std::make_shared<ZVKGpuBuffer>(4);
        processor->m_smoothingBuffer = std::make_shared<ZVKGpuBuffer>(4);
        processor->m_degreenCoefBuffer = std::make_shared<ZVKGpuBuffer>(4);
    });
    // The defaults go through the setters so that field and buffer are filled together. No
    // delegate is set yet, so these changes are announced to nobody.
    processor->setColorToReplace(ZVKColor::greenColor());
    processor->setThresholdSensitivity(kDefaultThresholdSensitivity);
    processor->setSmoothing(0);
    processor->setDegreenEnabled(true);
    return processor;
}

ZVKChromaKeyImageProcessor::~ZVKChromaKeyImageProcessor() = default;

std::shared_ptr<ZVKColor> ZVKChromaKeyImageProcessor::colorToReplace() const
{
    std::lock_guard lock(m_parametersLock);
    return m_colorToReplace;
}

// Stores the colour and its RGBA floats in one locked step. An equal colour, or null over null,
// leaves everything as it was and sends no notice; null over a colour writes four zeros to the
// buffer.
void ZVKChromaKeyImageProcessor::setColorToReplace(std::shared_ptr<ZVKColor> color)
{
    {
        std::lock_guard lock(m_parametersLock);
        if (m_colorToReplace && color && m_colorToReplace->isEqualToColor(color.get()))
            return;
        if (!m_colorToReplace && !color)
            return;
        m_colorToReplace = std::move(color);
        const float rgba[4]
            = { m_colorToReplace ? m_colorToReplace->r() : 0, m_colorToReplace ? m_colorToReplace->g() : 0,
                  m_colorToReplace ? m_colorToReplace->b() : 0, m_colorToReplace ? m_colorToReplace->a() : 0 };
        std::memcpy(m_colorToReplaceBuffer->contents(), rgba, 16);
    }
    // Sent after the lock is released: the mutex is not recursive, so a delegate that reads a
    // parameter back from its callback would otherwise block forever. The other setters keep the
    // same order.
    notifyParametersChanged();
}

float ZVKChromaKeyImageProcessor::thresholdSensitivity() const
{
    std::lock_guard lock(m_parametersLock);
    return m_thresholdSensitivity;
}

void ZVKChromaKeyImageProcessor::setThresholdSensitivity(float value)
{
    {
        std::lock_guard lock(m_parametersLock);
        // The comparison is exact, so the smallest change is written and announced. A NaN is
        // unequal even to itself and therefore passes every time.
        if (value == m_thresholdSensitivity)
            return;
        m_thresholdSensitivity = value;
        writeFloat(m_thresholdSensitivityBuffer, value);
    }
    notifyParametersChanged();
}

float ZVKChromaKeyImageProcessor::smoothing() const
{
    std::lock_guard lock(m_parametersLock);
    return m_smoothing;
}

void ZVKChromaKeyImageProcessor::setSmoothing(float value)
{
    {
        std::lock_guard lock(m_parametersLock);
        if (value == m_smoothing)
            return;
        m_smoothing = value;
        writeFloat(m_smoothingBuffer, value);
    }
    notifyParametersChanged();
}

bool ZVKChromaKeyImageProcessor::degreenEnabled() const
{
    std::lock_guard lock(m_parametersLock);
    return m_degreenEnabled;
}

void ZVKChromaKeyImageProcessor::setDegreenEnabled(bool enabled)
{
    {
        std::lock_guard lock(m_parametersLock);
        if (enabled == m_degreenEnabled)
            return;
        m_degreenEnabled = enabled;
        // The shader gets a strength instead of a flag: 0.05 when enabled and 0 when disabled. The
        // buffer is bound in processInRenderCommandEncoder but not in the mask pass, so this
        // setting leaves the mask unchanged.
        writeFloat(m_degreenCoefBuffer, enabled ? kDegreenCoefficient : 0.0f);
    }
    notifyParametersChanged();
}

// Prepares an encoder owned by the caller: it sets the keying pipeline and fragment buffers 0 to
// 3, and no more. The caller still has to bind the vertices, the vertex opacities and the input
// texture, and to issue the draw.
void ZVKChromaKeyImageProcessor::processInRenderCommandEncoder(ZVKRenderCommandEncoder& encoder)
{
    onVideoQueue([&] {
        // The pipeline is made on first use and kept for later calls.
        if (!m_chromaKeyRenderPipelineState)
            m_chromaKeyRenderPipelineState = stateFor("vertexShaderWithPerVertexOpacity", "chromaKeyFragmentShader");
    });
    encoder.setRenderPipelineState(m_chromaKeyRenderPipelineState);
    // Parameters are copied as the draw is encoded, under the lock the setters write under.
    std::lock_guard lock(m_parametersLock);
    encoder.setFragmentBuffer(m_colorToReplaceBuffer, 0, 0);
    encoder.setFragmentBuffer(m_thresholdSensitivityBuffer, 0, 1);
    encoder.setFragmentBuffer(m_smoothingBuffer, 0, 2);
    encoder.setFragmentBuffer(m_degreenCoefBuffer, 0, 3);
}

// Returns the mask renderer for this size and keeps the two blur renderers in step with it. The
// three are always rebuilt together with a new texture cache, which is why checking the size of
// the first one is enough.
std::shared_ptr<ZVKMetalTextureRenderer> ZVKChromaKeyImageProcessor::textureRendererWithSize(int width, int height)
{
    if (m_textureRenderer && m_textureRenderer->outputSize() == platform::Size { double(width), double(height) })
        return m_textureRenderer;
    m_texturesCache = ZVKMetalTextureCache::create();
    m_textureRenderer = rendererForSize(width, height, m_texturesCache);
    m_horizontalBlurRenderer = rendererForSize(width, height, m_texturesCache);
    m_verticalBlurRenderer = rendererForSize(width, height, m_texturesCache);
    if (!m_textureRenderer || !m_horizontalBlurRenderer || !m_verticalBlurRenderer) {
        // The reuse test above looks at this member alone. Clearing it makes the next call build
        // the whole set again instead of accepting an incomplete one.
        m_textureRenderer = nullptr;
        return nullptr;
    }
    // Only the softened mask is read by the CPU.
    m_textureRenderer->setReadsBackOutput(false);
    m_horizontalBlurRenderer->setReadsBackOutput(false);
    return m_textureRenderer;
}

// Makes the mask in three draws: key the frame into the mask renderer, blur that across, then blur
// the result down. The flag for postprocessing is ignored, since the softening is part of every
// run. Any early return leaves the result empty.
PixelBufferRef ZVKChromaKeyImageProcessor::processPixelBuffer(platform::PixelBuffer* frame, bool)
{
    PixelBufferRef result;
    onVideoQueue([&] {
        if (!frame)
            return;
        if (!m_texturesCache)
            m_texturesCache = ZVKMetalTextureCache::create();
        auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
        if (!loader || !loader->loadPixelBuffer(frame))
            return;
        auto renderer = textureRendererWithSize(frame->width(), frame->height());
        if (!renderer)
            return;
        auto vertices = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        auto texCoords
            = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
        fillFullFrameSprite(vertices, texCoords, frame->width(), frame->height());
        // The same vertices and texture coordinates serve all three draws, so they go back to the
        // cache after the last one, or at once if the first cannot start.
        auto giveBack = [&] {
            m_metalBuffersCache.returnBuffer(vertices);
            m_metalBuffersCache.returnBuffer(texCoords);
        };
        if (!renderer->startRendering()) {
            giveBack();
            return;
        }
        // Pipelines and opacities do not depend on the frame size, so they are made once and
        // outlive a change of renderers.
        if (!m_chromaKeyMaskRenderPipelineState)
            m_chromaKeyMaskRenderPipelineState
                = stateFor("vertexShaderWithPerVertexOpacity", "chromaKeyMaskFragmentShader");
        if (!m_blurState)
            m_blurState = stateFor("vertexShaderWithPerVertexOpacity", "gaussianBlurFragmentShader");
        if (!m_opacitiesBuffer)
            m_opacitiesBuffer = opacities();
        renderer->setRenderPipelineState(m_chromaKeyMaskRenderPipelineState);
        renderer->setInputTexture(loader->texture(), 0);
        renderer->renderSpriteWithPrimitivesOfType(
            ZVKPrimitiveTypeTriangleStrip, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords,
            [&](ZVKRenderCommandEncoder& encoder) {
                std::lock_guard lock(m_parametersLock);
                // Slots 0 to 2 carry the same parameters as in processInRenderCommandEncoder, so
                // both shaders follow the same settings.
                encoder.setFragmentBuffer(m_colorToReplaceBuffer, 0, 0);
                encoder.setFragmentBuffer(m_thresholdSensitivityBuffer, 0, 1);
                encoder.setFragmentBuffer(m_smoothingBuffer, 0, 2);
                encoder.setVertexBuffer(m_opacitiesBuffer, 0, 3);
            },
            nullptr);
        renderer->completeRenderingWithHandler(nullptr, true);
        loader->unloadPixelBuffer();

        // Gaussian softening (sigma 1.5, clamped edges), one direction per pass.
        const int radius = int(std::ceil(3 * kBlurSigma));
        // The kernel is symmetric, so one half is enough: six weights, for distances 0 to 5.
        std::vector<float> weights(std::size_t(radius) + 1);
        float sum = 0;
        for (int i = 0; i <= radius; ++i) {
            weights[i] = std::exp(-float(i * i) / (2 * kBlurSigma * kBlurSigma));
            // Distances above 0 occur on both sides and count twice. For sigma 1.5 the sum is
            // about 3.76, which gives the centre a final weight of about 0.27. Dividing by the sum
            // makes the full kernel add up to 1, so flat areas of the mask keep their value.
            sum += i == 0 ? weights[i] : 2 * weights[i];
        }
        // Layout handed to the blur shader: a 32-bit count, then the normalised weights as floats.
        // Six weights give 4 + 24 = 28 bytes.
        std::vector<unsigned char> weightBytes(4 + 4 * weights.size());
        const std::int32_t taps = radius + 1;
        std::memcpy(weightBytes.data(), &taps, 4);
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const float w = weights[i] / sum;
            std::memcpy(weightBytes.data() + 4 + 4 * i, &w, 4);
        }
        ZVKTextureRef input = renderer->outputTexture();
        // The distance of one texel in texture coordinates, along x for the first pass and along y
        // for the second. In a frame 1920 wide the first step is 1/1920.
        const float steps[2][2] = { { 1.0f / float(frame->width()), 0.0f }, { 0.0f, 1.0f / float(frame->height()) } };
        int pass = 0;
        // The order of this list must match the rows of steps, because pass picks the row.
        for (auto& blur : { m_horizontalBlurRenderer, m_verticalBlurRenderer }) {
            if (!blur->startRendering())
                break;
            blur->setRenderPipelineState(m_blurState);
            blur->setInputTexture(input, 0);
            const float* step = steps[pass++];
            blur->renderSpriteWithPrimitivesOfType(
                ZVKPrimitiveTypeTriangleStrip, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords,
                [&](ZVKRenderCommandEncoder& encoder) {
                    encoder.setFragmentBytes(step, 8, 0);
                    encoder.setFragmentBytes(weightBytes.data(), weightBytes.size(), 1);
                    encoder.setVertexBuffer(m_opacitiesBuffer, 0, 3);
                },
                nullptr);
            blur->completeRenderingWithHandler(nullptr, true);
            // The second pass reads what the first one wrote, so the two one-way blurs add up to a
            // blur in both directions.
            input = blur->outputTexture();
        }
        giveBack();
        // pass reaches 2 only if both blurs ran. If either could not start, the caller gets
        // nothing instead of a mask that is unsoftened or blurred one way.
        if (pass == 2)
            result = PixelBufferRef::retain(m_verticalBlurRenderer->outputPixelBuffer());
    });
    return result;
}

// The mask was already softened in processPixelBuffer, so it comes back as the same buffer with a
// reference for the caller. The frame is not used.
PixelBufferRef ZVKChromaKeyImageProcessor::postprocessMaskBuffer(platform::PixelBuffer* mask, platform::PixelBuffer*)
{
    return PixelBufferRef::retain(mask);
}

// ---- degreen

std::shared_ptr<ZVKDegreenProcessor> ZVKDegreenProcessor::create()
{
    if (!ZVKMetalDriver::sharedDriver())
        return nullptr;
    std::shared_ptr<ZVKDegreenProcessor> processor(new ZVKDegreenProcessor());
    onVideoQueue([&] {
        processor->m_renderDegreenState = stateFor("vertexShaderWithPerVertexOpacity", "degreenFragmentShader");
        processor->m_textureRenderer = ZVKMetalTextureRenderer::create();
        // This renderer has a single pipeline, so it is set once here. Its output size is left
        // open until the first frame arrives.
        processor->m_textureRenderer->setRenderPipelineState(processor->m_renderDegreenState);
        processor->m_opacitiesBuffer = opacities();
        processor->m_degreenCoefBuffer = std::make_shared<ZVKGpuBuffer>(4);
        processor->m_texturesCache = ZVKMetalTextureCache::create();
    });
    return processor;
}

// Flushes the texture cache on the queue where it is used. The wait for the queue keeps the local
// reference valid for the lambda.
ZVKDegreenProcessor::~ZVKDegreenProcessor()
{
    if (auto cache = m_texturesCache)
        onVideoQueue([&] { cache->flush(); });
}

PixelBufferRef ZVKDegreenProcessor::createDegreenedPixelBufferFrom(platform::PixelBuffer* frame, float threshold)
{
    PixelBufferRef result;
    onVideoQueue([&] {
        auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
        if (!frame || !loader || !loader->loadPixelBuffer(frame))
            return;
        const platform::Size size { double(frame->width()), double(frame->height()) };
        // Frames of an unchanged size reuse the configured output. The counter goes up only when
        // the size differs, so a steady stream adds one.
        if (m_textureRenderer->outputSize() != size) {
            ZVKPixelBufferAttributes attributes;
            attributes.ioSurfaceProperties = true;
            attributes.setPixelBufferWidth(std::uint64_t(frame->width()), std::uint64_t(frame->height()));
            attributes.pixelFormat = platform::kPixelFormat32BGRA;
            m_textureRenderer->configureWithOutputImageSize(size, attributes, m_texturesCache);
            ++m_configurations;
        }
        if (!m_textureRenderer->startRendering())
            return;
        // Requested after rendering has started, so the return above has no buffers to give back.
        auto vertices = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        auto texCoords
            = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
        fillFullFrameSprite(vertices, texCoords, frame->width(), frame->height());
        m_textureRenderer->setInputTexture(loader->texture(), 0);
        // Written before the draw that reads it. A threshold of 2 stores 0.06, and 0 leaves no
        // margin.
        writeFloat(m_degreenCoefBuffer, threshold * 0.03f);
        m_textureRenderer->renderSpriteWithPrimitivesOfType(
            ZVKPrimitiveTypeTriangleStrip, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords,
            [&](ZVKRenderCommandEncoder& encoder) {
                encoder.setVertexBuffer(m_opacitiesBuffer, 0, 3);
                encoder.setFragmentBuffer(m_degreenCoefBuffer, 0, 0);
            },
            nullptr);
        m_textureRenderer->completeRenderingWithHandler(nullptr, true);
        m_metalBuffersCache.returnBuffer(vertices);
        m_metalBuffersCache.returnBuffer(texCoords);
        loader->unloadPixelBuffer();
        result = PixelBufferRef::retain(m_textureRenderer->outputPixelBuffer());
    });
    return result;
}
