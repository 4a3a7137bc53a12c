/*
 * Draws an input texture over the whole output through a fragment shader, with a subclass for each
 * effect. A subclass's initialize() runs its parent's first, then picks shaders and, where the
 * effect has parameters, creates buffers, sets defaults and installs a handler that binds the
 * buffers at draw time. A parameter lives twice, as a field and as buffer bytes, and its setter
 * updates both on the video queue, where rendering also runs. The output size must be configured
 * before rendering, because the sprite is built from it.
 */
#include "OrbiskCorvex/core/filters/ZVKBlendoraPostprocessingFilter.h"

#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// ---- base

std::shared_ptr<ZVKBlendoraPostprocessingFilter> ZVKBlendoraPostprocessingFilter::create()
{
    return make<ZVKBlendoraPostprocessingFilter>();
}

void ZVKBlendoraPostprocessingFilter::onVideoQueue(const std::function<void()>& work)
{
    // Callers capture locals by reference and move out of them inside the work, so they depend on
    // it having finished when this returns.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(work);
}

ZVKGpuBufferRef ZVKBlendoraPostprocessingFilter::parameterBuffer(const void* value, std::size_t length)
{
    auto buffer = std::make_shared<ZVKGpuBuffer>(length);
    write(buffer, value, length);
    return buffer;
}

void ZVKBlendoraPostprocessingFilter::write(const ZVKGpuBufferRef& buffer, const void* value, std::size_t length)
{
    // Copies the smaller of the two lengths: a longer value is cut at the buffer's end, a shorter
    // one leaves the remaining bytes as they were.
    std::memcpy(buffer->contents(), value, std::min(length, buffer->length()));
}

void ZVKBlendoraPostprocessingFilter::initialize()
{
    // Subclasses call this before anything else, since choosing a pipeline or setting a texture
    // dereferences the renderer made here. The two sprite buffers are kept and refilled for each
    // draw.
    onVideoQueue([&] {
        m_textureRenderer = ZVKMetalTextureRenderer::create();
        m_verticesBuffer = std::make_shared<ZVKGpuBuffer>(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        m_texCoordsBuffer = std::make_shared<ZVKGpuBuffer>(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    });
}

void ZVKBlendoraPostprocessingFilter::configureWithOutputImageSize(
    platform::Size size, const ZVKPixelBufferAttributes& attributes, ZVKMetalTextureCacheRef texturesCache)
{
    onVideoQueue([&] {
        m_outputImageSize = size;
        m_textureRenderer->configureWithOutputImageSize(size, attributes, std::move(texturesCache));
    });
}

void ZVKBlendoraPostprocessingFilter::configureRenderPipelineStateWithVertexShaderName(
    const std::optional<std::string>& vertexName, const std::optional<std::string>& fragmentName)
{
    onVideoQueue([&] {
        ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
        // A missing name falls back to the default shader, so a filter with only its own fragment
        // shader passes nullopt for the vertex one. A later call replaces the pipeline, which is
        // how a derived filter swaps the shader its parent chose.
        auto vertex = driver->newFunctionWithName(vertexName.value_or("defaultVertexShader"));
        auto fragment = driver->newFunctionWithName(fragmentName.value_or("defaultTexturedFragmentShader"));
        m_textureRenderer->setRenderPipelineState(
            driver->pipelineStateGenerator()->generateCachedState(vertex, fragment));
    });
}

void ZVKBlendoraPostprocessingFilter::setInputTexture(ZVKTextureRef texture, std::uint64_t index)
{
    // Slot 1 holds the colour table in the lookup filters, so there the picture has to go into
    // another slot.
    onVideoQueue([&] { m_textureRenderer->setInputTexture(std::move(texture), index); });
}

void ZVKBlendoraPostprocessingFilter::setCustomizationHandler(CustomizationBlock block)
{
    // There is one block, not a list: a new handler replaces the binding a filter installed in
    // initialize(), so it must bind every buffer the shader needs.
    m_customizationBlock = std::move(block);
}

void ZVKBlendoraPostprocessingFilter::renderWithCompletionHandler(std::function<void()> completion)
{
    // All steps run in one queue job, in this order, with filterWillRender() and filterDidRender()
    // as the outer hooks. filterDidRender() follows the handing over of the completion handler, so
    // it is no sign that the handler has run.
    onVideoQueue([&] {
        filterWillRender();
        filterStartRendering();
        filterRender();
        filterFinishRenderingWithCompletionHandler(std::move(completion));
        filterDidRender();
    });
}

void ZVKBlendoraPostprocessingFilter::filterStartRendering()
{
    m_textureRenderer->startRendering();
}

void ZVKBlendoraPostprocessingFilter::filterRender()
{
    const platform::Size size = m_outputImageSize;
    // Both pixel rectangles are the whole output, for example 0, 0, 1280, 720, and the texture
    // rectangle is the unit square. The coordinates are written anew on each render, so a changed
    // output size takes effect at the next draw.
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(platform::Rect(0, 0, size.width, size.height), size,
        platform::Rect(0, 0, size.width, size.height), ZVKContentModeAspectFill, platform::Rect(0, 0, 1, 1), size, 4,
        false, static_cast<float*>(m_verticesBuffer->contents()), static_cast<float*>(m_texCoordsBuffer->contents()));
    m_textureRenderer->renderSpriteWithPrimitivesOfType(ZVKPrimitiveTypeTriangleStrip, 0,
        ZVKCoordinatesHelper::spriteVerticesCount, m_verticesBuffer, m_texCoordsBuffer, m_customizationBlock, nullptr);
}

void ZVKBlendoraPostprocessingFilter::filterFinishRenderingWithCompletionHandler(std::function<void()> completion)
{
    m_textureRenderer->completeRenderingWithHandler(std::move(completion), false);
}

// Installs a customisation step that binds the filter's buffers while the filter lives.
#define ZVK_BIND_WEAKLY(Class, body)                                                                                   \
    setCustomizationHandler([weak = std::weak_ptr<Class>(std::static_pointer_cast<Class>(shared_from_this()))](        \
                                ZVKRenderCommandEncoder& encoder) {                                                    \
        auto self = weak.lock();                                                                                       \
        if (!self)                                                                                                     \
            return;                                                                                                    \
        body                                                                                                           \
    })

// Stores a changed value and writes it into its buffer on the video queue.
#define ZVK_SET_PARAMETER(field, buffer, value)                                                                        \
    if (field == value)                                                                                                \
        return;                                                                                                        \
    onVideoQueue([&] {                                                                                                 \
        field = value;                                                                                                 \
        write(buffer, &field, sizeof(field));                                                                          \
    })

// ---- the filters of one scalar

void ZVKBrightnessBoostBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "brightnessBoostFragmentShader");
    // The buffer starts with the field's present value because the setter below returns early when
    // the value is equal; without this the buffer could stay unfilled. It must exist before the
    // setter runs, which writes into it.
    onVideoQueue([&] { m_brightnessBuffer = parameterBuffer(&m_brightness, 4); });
    setBrightness(0.5f);
    // The handler is stored in the filter itself, so capturing a strong pointer would make the
    // filter own itself and never be freed. shared_from_this() also means that initialize() needs
    // an object already held by a shared_ptr.
    ZVK_BIND_WEAKLY(
        ZVKBrightnessBoostBlendoraPostprocessingFilter, { encoder.setFragmentBuffer(self->m_brightnessBuffer, 0, 0); });
}

void ZVKBrightnessBoostBlendoraPostprocessingFilter::setBrightness(float brightness)
{
    // An equal value returns from the setter before any queue work. Otherwise the field and its
    // buffer change together in one job, so the buffer keeps matching the field.
    ZVK_SET_PARAMETER(m_brightness, m_brightnessBuffer, brightness);
}

void ZVKColorBoostBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "colorBoostFragmentShader");
    // Same order as in the brightness filter: buffer, default, then binding.
    onVideoQueue([&] { m_saturationBuffer = parameterBuffer(&m_saturation, 4); });
    setSaturation(2.0f);
    ZVK_BIND_WEAKLY(
        ZVKColorBoostBlendoraPostprocessingFilter, { encoder.setFragmentBuffer(self->m_saturationBuffer, 0, 0); });
}

void ZVKColorBoostBlendoraPostprocessingFilter::setSaturation(float saturation)
{
    ZVK_SET_PARAMETER(m_saturation, m_saturationBuffer, saturation);
}

void ZVKContrastBoostBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "contrastBoostFragmentShader");
    onVideoQueue([&] { m_contrastBuffer = parameterBuffer(&m_contrast, 4); });
    setContrast(4.0f);
    ZVK_BIND_WEAKLY(
        ZVKContrastBoostBlendoraPostprocessingFilter, { encoder.setFragmentBuffer(self->m_contrastBuffer, 0, 0); });
}

void ZVKContrastBoostBlendoraPostprocessingFilter::setContrast(float contrast)
{
    ZVK_SET_PARAMETER(m_contrast, m_contrastBuffer, contrast);
}

// ---- colour matrix and sepia

void ZVKColorMatrixBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "colorMatrixFragmentShader");
    // Room for 16 floats of 4 bytes, not yet filled; the setColorMatrix() call at the end of this
    // method writes the first contents.
    onVideoQueue([&] { m_colorMatrixBuffer = std::make_shared<ZVKGpuBuffer>(64); });
    ZVK_BIND_WEAKLY(
        ZVKColorMatrixBlendoraPostprocessingFilter, { encoder.setFragmentBuffer(self->m_colorMatrixBuffer, 0, 0); });
    setColorMatrix(ZVKColorMatrix::identity());
}

void ZVKColorMatrixBlendoraPostprocessingFilter::setColorMatrix(const ZVKColorMatrix& matrix)
{
    // There is no test for an equal matrix, so even the first identity matrix is sure to reach the
    // buffer.
    onVideoQueue([&] {
        m_colorMatrix = matrix;
        write(m_colorMatrixBuffer, m_colorMatrix.m.data(), 64);
    });
}

ZVKColorMatrix ZVKSepiaBlendoraPostprocessingFilter::sepiaMatrix()
{
    // The first three groups of four are the luma weights 0.299, 0.587 and 0.114 times 1.2, 1.0
    // and 0.8; for example 0.587 * 1.2 = 0.7044. The last group is that of the identity matrix.
    return { { 0.3588f, 0.7044f, 0.1368f, 0, 0.2990f, 0.5870f, 0.1140f, 0, 0.2392f, 0.4696f, 0.0912f, 0, 0, 0, 0, 1 } };
}

void ZVKSepiaBlendoraPostprocessingFilter::initialize()
{
    ZVKColorMatrixBlendoraPostprocessingFilter::initialize();
    // Replaces the identity matrix set by the parent. The parent's shader and binding stay in use,
    // as only the buffer's contents differ.
    setColorMatrix(sepiaMatrix());
}

// ---- edge detection and sketch

void ZVKEdgeDetectionBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName("vertex3x3Shader", "edgeDetectionFragmentShader");
    onVideoQueue([&] {
        m_texelWidthBuffer = parameterBuffer(&m_texelWidth, 4);
        m_texelHeightBuffer = parameterBuffer(&m_texelHeight, 4);
    });
    // These values go to the vertex stage, at slots 4 and 5, where vertex3x3Shader is the shader
    // in use. They are bound at each draw, so sizes set later by configureWithOutputImageSize()
    // are picked up.
    ZVK_BIND_WEAKLY(ZVKEdgeDetectionBlendoraPostprocessingFilter, {
        encoder.setVertexBuffer(self->m_texelWidthBuffer, 0, 4);
        encoder.setVertexBuffer(self->m_texelHeightBuffer, 0, 5);
    });
}

void ZVKEdgeDetectionBlendoraPostprocessingFilter::configureWithOutputImageSize(
    platform::Size size, const ZVKPixelBufferAttributes& attributes, ZVKMetalTextureCacheRef texturesCache)
{
    ZVKBlendoraPostprocessingFilter::configureWithOutputImageSize(size, attributes, std::move(texturesCache));
    // Set once: a later size leaves texel sizes that are already set.
    if (m_texelWidth == 0 && size.width > 0)
        setTexelWidth(float(1.0 / size.width));
    // Zero means "not set", judged for each axis by itself, so a non-zero size given by the caller
    // beforehand is kept. An output of 1280 x 720 gives 1 / 1280 = 0.00078 and 1 / 720 = 0.00139;
    // a side of zero is skipped, which avoids dividing by it.
    if (m_texelHeight == 0 && size.height > 0)
        setTexelHeight(float(1.0 / size.height));
}

void ZVKEdgeDetectionBlendoraPostprocessingFilter::setTexelWidth(float width)
{
    ZVK_SET_PARAMETER(m_texelWidth, m_texelWidthBuffer, width);
}

void ZVKEdgeDetectionBlendoraPostprocessingFilter::setTexelHeight(float height)
{
    ZVK_SET_PARAMETER(m_texelHeight, m_texelHeightBuffer, height);
}

void ZVKSketchBlendoraPostprocessingFilter::initialize()
{
    ZVKEdgeDetectionBlendoraPostprocessingFilter::initialize();
    // Only the pipeline changes; the texel buffers and the handler that binds them are still those
    // of edge detection.
    configureRenderPipelineStateWithVertexShaderName("vertex3x3Shader", "sketchFragmentShader");
}

void ZVKGrayScaleBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    // The effect has no parameters, so there is no buffer and no handler to install.
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "grayscaleFragmentShader");
}

// ---- lookup

QImage ZVKLookupBlendoraPostprocessingFilter::lookupImageNamed(const std::string& name)
{
    // 8 x 8 tiles of 64 x 64: red across, green down, blue picks the tile. The film looks are
    // tone curves applied to the identity table.
    std::function<void(float&, float&, float&)> curve = [](float&, float&, float&) {};
    if (name == "lookup_8mm") {
        // Black (0, 0, 0) becomes 0.10, 0.08, 0.06 and white becomes 0.95, 0.88, 0.71, so red
        // stays strongest at both ends.
        curve = [](float& r, float& g, float& b) {
            r = 0.10f + 0.85f * std::pow(r, 0.9f); // warm, faded blacks
            g = 0.08f + 0.80f * g;
            b = 0.06f + 0.65f * b;
        };
    } else if (name == "lookup_greenwich") {
        // Here black becomes 0, 0.04, 0.10 and white 0.92, 0.96, 0.98, so blue stays strongest at
        // both ends.
        curve = [](float& r, float& g, float& b) {
            r = 0.92f * r; // cool, lifted shadows
            g = 0.04f + 0.92f * g;
            b = 0.10f + 0.88f * std::pow(b, 0.9f);
        };
    } else if (name != "lookup") {
        // An unknown name gives a null image instead of the identity table.
        return {};
    }
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            // Pixel (130, 70) has red 130 % 64 = 2, green 70 % 64 = 6 and lies in tile 1 * 8 + 2 =
            // 10, so the identity table stores 2/63, 6/63 and 10/63, which is 8, 24 and 40 in
            // bytes. Dividing by 63 and not 64 lets the last step reach exactly 1.
            float r = (x % 64) / 63.0f;
            float g = (y % 64) / 63.0f;
            float b = ((y / 64) * 8 + x / 64) / 63.0f;
            curve(r, g, b);
            // Clamps before scaling, so a curve that leaves 0 to 1 cannot overflow a byte. With
            // alpha at 255 the premultiplied format holds the plain colour values.
            auto q = [](float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
            image.setPixel(x, y, qRgba(q(r), q(g), q(b), 255));
        }
    return image;
}

void ZVKLookupBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "lookupFragmentShader");
    // Two inputs: the picture and the table that setFilterImage() puts into slot 1.
    onVideoQueue([&] { textureRenderer()->setInputTexturesCount(2); });
    setFilterImage(lookupImageNamed("lookup"));
}

void ZVKLookupBlendoraPostprocessingFilter::setFilterImage(const QImage& image)
{
    onVideoQueue([&] {
        m_filterImage = image;
        // An image that cannot become a texture leaves slot 1 empty: nothing is drawn.
        textureRenderer()->setInputTexture(ZVKTextureLoader::textureFromImage(image), 1);
    });
}

void ZVKLookup8mmBlendoraPostprocessingFilter::initialize()
{
    ZVKLookupBlendoraPostprocessingFilter::initialize();
    // Takes the place of the identity table the parent has just put into slot 1; shader and input
    // count stay.
    setFilterImage(lookupImageNamed("lookup_8mm"));
}

void ZVKLookupGreenwichBlendoraPostprocessingFilter::initialize()
{
    ZVKLookupBlendoraPostprocessingFilter::initialize();
    setFilterImage(lookupImageNamed("lookup_greenwich"));
}

// ---- pixellate and polka dot

void ZVKPixellateBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "pixellateFragmentShader");
    onVideoQueue([&] {
        m_fractionalWidthOfAPixelBuffer = parameterBuffer(&m_fractionalWidthOfAPixel, 4);
        m_aspectRatioBuffer = parameterBuffer(&m_aspectRatio, 4);
    });
    setFractionalWidthOfAPixel(0.008f);
    ZVK_BIND_WEAKLY(ZVKPixellateBlendoraPostprocessingFilter, {
        encoder.setFragmentBuffer(self->m_fractionalWidthOfAPixelBuffer, 0, 0);
        encoder.setFragmentBuffer(self->m_aspectRatioBuffer, 0, 1);
    });
}

void ZVKPixellateBlendoraPostprocessingFilter::configureWithOutputImageSize(
    platform::Size size, const ZVKPixelBufferAttributes& attributes, ZVKMetalTextureCacheRef texturesCache)
{
    ZVKBlendoraPostprocessingFilter::configureWithOutputImageSize(size, attributes, std::move(texturesCache));
    const float width = float(size.width);
    const float height = float(size.height);
    onVideoQueue([&] {
        // Shorter side over longer, so the ratio is at most 1 and does not tell the orientation:
        // 1280 x 720 and 720 x 1280 both give 0.5625. The buffer comes from initialize(), which
        // therefore has to run before this.
        m_aspectRatio = width >= height ? height / width : width / height;
        write(m_aspectRatioBuffer, &m_aspectRatio, 4);
    });
}

void ZVKPixellateBlendoraPostprocessingFilter::setFractionalWidthOfAPixel(float fraction)
{
    ZVK_SET_PARAMETER(m_fractionalWidthOfAPixel, m_fractionalWidthOfAPixelBuffer, fraction);
}

void ZVKPolkaDotBlendoraPostprocessingFilter::initialize()
{
    ZVKPixellateBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "polkaDotFragmentShader");
    // Overrides the 0.008 set by the parent, through the same field and buffer.
    setFractionalWidthOfAPixel(0.015f);
    onVideoQueue([&] { m_dotScalingBuffer = parameterBuffer(&m_dotScaling, 4); });
    setDotScaling(0.9f);
    // This handler replaces the parent's, so the two pixellate buffers are bound again here at the
    // same slots, with the dot scaling added at slot 2. Leaving them out would drop them from the
    // draw.
    ZVK_BIND_WEAKLY(ZVKPolkaDotBlendoraPostprocessingFilter, {
        encoder.setFragmentBuffer(self->m_fractionalWidthOfAPixelBuffer, 0, 0);
        encoder.setFragmentBuffer(self->m_aspectRatioBuffer, 0, 1);
        encoder.setFragmentBuffer(self->m_dotScalingBuffer, 0, 2);
    });
}

void ZVKPolkaDotBlendoraPostprocessingFilter::setDotScaling(float scaling)
{
    ZVK_SET_PARAMETER(m_dotScaling, m_dotScalingBuffer, scaling);
}

// ---- posterize

void ZVKPosterizeBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "posterizeFragmentShader");
    // Eight bytes, as the level count is a 64-bit integer, unlike the 4-byte floats of the other
    // scalar filters.
    onVideoQueue([&] { m_colorLevelsBuffer = parameterBuffer(&m_colorLevels, 8); });
    setColorLevels(3);
    ZVK_BIND_WEAKLY(
        ZVKPosterizeBlendoraPostprocessingFilter, { encoder.setFragmentBuffer(self->m_colorLevelsBuffer, 0, 0); });
}

void ZVKPosterizeBlendoraPostprocessingFilter::setColorLevels(std::uint64_t levels)
{
    ZVK_SET_PARAMETER(m_colorLevels, m_colorLevelsBuffer, levels);
}

// ---- vignette

void ZVKVignetteBlendoraPostprocessingFilter::initialize()
{
    ZVKBlendoraPostprocessingFilter::initialize();
    configureRenderPipelineStateWithVertexShaderName(std::nullopt, "vignetteFragmentShader");
    // Colour and centre are stored in other forms than the shader buffers take, so their buffers
    // are made by size alone, four floats and two floats, and the setters below convert and fill
    // them. Start and end are plain floats and are copied straight in.
    onVideoQueue([&] {
        m_vignetteColorBuffer = std::make_shared<ZVKGpuBuffer>(16);
        m_vignetteCenterBuffer = std::make_shared<ZVKGpuBuffer>(8);
        m_vignetteStartBuffer = parameterBuffer(&m_vignetteStart, 4);
        m_vignetteEndBuffer = parameterBuffer(&m_vignetteEnd, 4);
    });
    setVignetteColor(ZVKColor::colorWithSystemColor(Qt::black));
    setVignetteCenter({ 0.5, 0.5 });
    setVignetteStart(0.3f);
    setVignetteEnd(0.75f);
    ZVK_BIND_WEAKLY(ZVKVignetteBlendoraPostprocessingFilter, {
        encoder.setFragmentBuffer(self->m_vignetteColorBuffer, 0, 0);
        encoder.setFragmentBuffer(self->m_vignetteCenterBuffer, 0, 1);
        encoder.setFragmentBuffer(self->m_vignetteStartBuffer, 0, 2);
        encoder.setFragmentBuffer(self->m_vignetteEndBuffer, 0, 3);
    });
}

void ZVKVignetteBlendoraPostprocessingFilter::setVignetteColor(std::shared_ptr<ZVKColor> color)
{
    // Compares pointers, not components: another object with the same colour is written again,
    // while changing a colour object in place and passing it again has no effect here.
    if (color == m_vignetteColor)
        return;
    onVideoQueue([&] {
        m_vignetteColor = std::move(color);
        // A null colour writes four zeros, which is transparent black. The fields are read from
        // the member, because the argument has just been moved from.
        const float rgba[4] = { m_vignetteColor ? m_vignetteColor->r() : 0, m_vignetteColor ? m_vignetteColor->g() : 0,
            m_vignetteColor ? m_vignetteColor->b() : 0, m_vignetteColor ? m_vignetteColor->a() : 0 };
        write(m_vignetteColorBuffer, rgba, 16);
    });
}

void ZVKVignetteBlendoraPostprocessingFilter::setVignetteCenter(platform::Point center)
{
    if (center == m_vignetteCenter)
        return;
    onVideoQueue([&] {
        m_vignetteCenter = center;
        // Narrows the point to two packed floats, 8 bytes in all, x first.
        const float xy[2] = { float(center.x), float(center.y) };
        write(m_vignetteCenterBuffer, xy, 8);
    });
}

void ZVKVignetteBlendoraPostprocessingFilter::setVignetteStart(float start)
{
    ZVK_SET_PARAMETER(m_vignetteStart, m_vignetteStartBuffer, start);
}

void ZVKVignetteBlendoraPostprocessingFilter::setVignetteEnd(float end)
{
    ZVK_SET_PARAMETER(m_vignetteEnd, m_vignetteEndBuffer, end);
}
