/*
 * Draws textured quads through OpenGL into one target per pass, either a pooled pixel buffer or a
 * drawable handed in. A pass must be configured, then started, drawn into and completed, in that
 * order; calls out of turn return false or do nothing. A sprite draw records its bindings in an
 * encoder as byte copies, lets the customization callbacks change them, and draw() then turns them
 * into GL state in one go. Commands go to GL straight away, while the command buffer carries the
 * work to do on completion: pixel readback, handlers and presentation. The dirty flag ties the
 * drawing calls together, deciding whether a sprite must clear the target first.
 */
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"

#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"

#include <algorithm>
#include <cstring>

#include <epoxy/gl.h>

namespace {

// Copies everything from the offset to the end of the buffer, so later writes to the buffer do not
// reach a binding already recorded. A 64-byte buffer at offset 16 gives 48 bytes; a null buffer or
// an offset at or past the end gives none.
std::vector<unsigned char> bytesOf(const ZVKGpuBufferRef& buffer, std::size_t offset)
{
    if (!buffer || offset >= buffer->length())
        return {};
    const auto* begin = static_cast<const unsigned char*>(buffer->contents()) + offset;
    return std::vector<unsigned char>(begin, begin + (buffer->length() - offset));
}

GLenum glFactor(ZVKBlendFactor factor)
{
    switch (factor) {
    case ZVKBlendFactor::Zero:
        return GL_ZERO;
    case ZVKBlendFactor::One:
        return GL_ONE;
    case ZVKBlendFactor::SourceAlpha:
        return GL_SRC_ALPHA;
    case ZVKBlendFactor::OneMinusSourceAlpha:
        return GL_ONE_MINUS_SRC_ALPHA;
    }
    // Reached only by a value outside the enumerators, since the cases above return.
    return GL_ONE;
}

GLenum glPrimitive(std::uint64_t type)
{
    switch (type) {
    case ZVKPrimitiveTypePoint:
        return GL_POINTS;
    case ZVKPrimitiveTypeLine:
        return GL_LINES;
    case ZVKPrimitiveTypeLineStrip:
        return GL_LINE_STRIP;
    case ZVKPrimitiveTypeTriangle:
        return GL_TRIANGLES;
    // Triangle strips come through here, as does a value that matches no known kind.
    default:
        return GL_TRIANGLE_STRIP;
    }
}

} // namespace

// ---- encoder

void ZVKRenderCommandEncoder::setVertexBuffer(
    ZVKGpuBufferRef buffer, std::size_t offset, std::uint64_t index, std::size_t stride)
{
    // A null buffer unbinds the index. The stride is updated in step with the bytes, since a
    // stride left from an earlier buffer would make draw() cut the new data wrongly.
    if (buffer)
        m_vertex[index] = bytesOf(buffer, offset);
    else
        m_vertex.erase(index);
    if (buffer && stride > 0)
        m_vertexStrides[index] = stride;
    else
        m_vertexStrides.erase(index);
}

void ZVKRenderCommandEncoder::setVertexBytes(const void* bytes, std::size_t length, std::uint64_t index)
{
    const auto* begin = static_cast<const unsigned char*>(bytes);
    m_vertex[index] = std::vector<unsigned char>(begin, begin + length);
    // Inline bytes have no explicit stride, so one left at this index by setVertexBuffer must go;
    // draw() then derives it from the length.
    m_vertexStrides.erase(index);
}

void ZVKRenderCommandEncoder::setFragmentBuffer(ZVKGpuBufferRef buffer, std::size_t offset, std::uint64_t index)
{
    if (buffer)
        m_fragment[index] = bytesOf(buffer, offset);
    else
        m_fragment.erase(index);
}

void ZVKRenderCommandEncoder::setFragmentBytes(const void* bytes, std::size_t length, std::uint64_t index)
{
    const auto* begin = static_cast<const unsigned char*>(bytes);
    m_fragment[index] = std::vector<unsigned char>(begin, begin + length);
}

void ZVKRenderCommandEncoder::setFragmentTexture(ZVKTextureRef texture, std::uint64_t index)
{
    // An index past the last unit is ignored, because the slots are a fixed array.
    if (index < kMaxTextures)
        m_textures[index] = std::move(texture);
}

void ZVKRenderCommandEncoder::setFragmentSamplerState(ZVKSamplerStateRef sampler, std::uint64_t index)
{
    if (index < kMaxTextures)
        m_samplers[index] = std::move(sampler);
}

// ---- renderer

std::shared_ptr<ZVKMetalTextureRenderer> ZVKMetalTextureRenderer::create()
{
    // Without a driver there is no renderer, so callers must check for null.
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return nullptr;
    std::shared_ptr<ZVKMetalTextureRenderer> renderer(new ZVKMetalTextureRenderer());
    renderer->m_renderPipelineState = driver->pipelineStateGenerator()->defaultState();
    renderer->m_projectionMatrix = std::make_shared<ZVKGpuBuffer>(64);
    // Holds a single float, too short for one value per vertex in a quad, so draw() applies it as
    // a constant opacity of 1.
    renderer->m_defaultOpacityBuffer = std::make_shared<ZVKGpuBuffer>(4);
    const float one = 1.0f;
    std::memcpy(renderer->m_defaultOpacityBuffer->contents(), &one, 4);
    // The one slot starts empty, and sprites are skipped until it is filled or the count is set to
    // 0.
    renderer->m_inputTextures.resize(1);
    renderer->m_backgroundColor = ZVKColor::clearColor();
    // The call must be synchronous: the lambda writes through a reference to the local, and the GL
    // names have to exist before the renderer is returned.
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        glCreateFramebuffers(1, &renderer->m_framebuffer);
        glCreateFramebuffers(1, &renderer->m_resolveFramebuffer);
        glCreateBuffers(1, &renderer->m_streamBuffer);
        glCreateBuffers(1, &renderer->m_parameterBuffer);
    });
    return renderer;
}

ZVKMetalTextureRenderer::~ZVKMetalTextureRenderer()
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (m_outputPixelBuffer)
        driver->unregisterTextureBackedPixelBuffer(m_outputPixelBuffer.get());
    // The names are copied and captured by value so that the cleanup does not touch this object,
    // which may be gone by the time it runs.
    const GLuint framebuffers[] = { m_framebuffer, m_resolveFramebuffer };
    const GLuint buffers[] = { m_streamBuffer, m_parameterBuffer };
    driver->performCleanup([framebuffers, buffers] {
        glDeleteFramebuffers(2, framebuffers);
        glDeleteBuffers(2, buffers);
    });
}

bool ZVKMetalTextureRenderer::configureWithOutputImageSize(platform::Size size,
    const ZVKPixelBufferAttributes& attributes, ZVKMetalTextureCacheRef texturesCache, bool useMultisampleTexture)
{
    // The target cannot change under a running pass, and a pending drawable cannot be replaced by
    // a multisample target.
    if (m_renderingStarted || (useMultisampleTexture && m_outputTextureSource == kTargetDrawable))
        return false;
    // The comparison uses the attributes as the caller gave them, not the copy with the format
    // forced to BGRA, so repeating the same configuration keeps the pool. The textures are keyed
    // by buffer address and must go with the old pool, as a new buffer could get an old address.
    if (!m_outputPool || !(m_pixelBufferAttributes == attributes)) {
        auto bgra = attributes;
        bgra.pixelFormat = platform::kPixelFormat32BGRA;
        m_outputPool = ZVKPixelBufferPool::newWithPixelBufferAttributes(bgra);
        m_outputTextures.clear();
    }
    m_pixelBufferAttributes = attributes;
    m_texturesCache = std::move(texturesCache);
    m_outputImageSize = size;
    // Written into the current matrix buffer, so the contents of one given to setProjectionMatrix
    // are replaced by the next configuration.
    ZVKCoordinatesHelper::projectionMatrixForOutputRect(
        platform::Rect(0, 0, size.width, size.height), static_cast<float*>(m_projectionMatrix->contents()));
    m_outputTextureSource = useMultisampleTexture ? kTargetMultisamplePixelBuffer : kTargetPixelBuffer;
    return true;
}

bool ZVKMetalTextureRenderer::configureWithDrawable(ZVKDrawableRef drawable, float contentScaleFactor)
{
    // Only completing a drawable pass resets the target kind to none. A renderer configured for
    // pixel buffers therefore keeps that kind and refuses drawables from then on.
    if (!drawable || m_renderingStarted
        || (m_outputTextureSource != kTargetNone && m_outputTextureSource != kTargetDrawable))
        return false;
    m_externalDrawable = std::move(drawable);
    const auto& texture = m_externalDrawable->texture();
    // A drawable without a texture is accepted here with an empty size; startRendering is what
    // refuses it.
    m_outputImageSize
        = texture ? platform::Size { double(texture->width()), double(texture->height()) } : platform::Size {};
    // The projection works in points while the viewport stays in pixels: a 1920x1080 texture at
    // scale 2 gets a 960x540 coordinate space. A scale of zero or less counts as 1.
    const double scale = contentScaleFactor > 0 ? contentScaleFactor : 1.0;
    ZVKCoordinatesHelper::projectionMatrixForOutputRect(
        platform::Rect(0, 0, m_outputImageSize.width / scale, m_outputImageSize.height / scale),
        static_cast<float*>(m_projectionMatrix->contents()));
    m_outputTextureSource = kTargetDrawable;
    // Drops a setting left by an earlier target texture that was never drawn.
    m_keepsTargetContent = false;
    return true;
}

bool ZVKMetalTextureRenderer::configureWithTargetTexture(ZVKTextureRef texture, bool keepsContent)
{
    // Wraps the texture in a drawable with no present function, so completion presents nothing.
    // The keep flag has to be set after this call, which clears it.
    if (!texture || texture->sampleCount() != 1
        || !configureWithDrawable(std::make_shared<ZVKDrawable>(std::move(texture), nullptr), 1.0f))
        return false;
    m_keepsTargetContent = keepsContent;
    return true;
}

void ZVKMetalTextureRenderer::releaseOutput()
{
    // The driver's registration goes by raw pointer, so it is removed while the buffer is still
    // held.
    if (m_outputPixelBuffer)
        ZVKMetalDriver::sharedDriver()->unregisterTextureBackedPixelBuffer(m_outputPixelBuffer.get());
    m_outputPixelBuffer = nullptr;
    m_outputTexture = nullptr;
}

bool ZVKMetalTextureRenderer::startRendering()
{
    if (m_renderingStarted || m_outputTextureSource == kTargetNone)
        return false;
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (m_outputTextureSource == kTargetPixelBuffer || m_outputTextureSource == kTargetMultisamplePixelBuffer) {
        // The previous output is let go first, so its buffer can return to the pool before another
        // is requested. A failure after this point leaves the renderer with no output at all.
        releaseOutput();
        PixelBufferRef buffer = m_outputPool ? m_outputPool->requestPixelBuffer() : nullptr;
        if (!buffer) {
            // Counts only a pool that had no buffer to give; a missing pool or a bad size is not a
            // dropped pass.
            if (m_outputPool)
                ++m_droppedPasses;
            return false;
        }
        // Sizes are cut to whole pixels, so a width of 0.5 becomes 0 and is refused. An output
        // smaller than the buffer is allowed, a larger one is not, since the readback must fit in
        // its memory.
        const int width = int(m_outputImageSize.width);
        const int height = int(m_outputImageSize.height);
        if (width <= 0 || height <= 0 || width > buffer->width() || height > buffer->height())
            return false;
        // Pooled buffers keep their texture: a buffer comes back only when nobody holds it.
        ZVKTextureRef& texture = m_outputTextures[buffer.get()];
        // The pool outlives a change of output size when the attributes stay equal, so a kept
        // texture may have the wrong size and is then made again.
        if (!texture || texture->width() != width || texture->height() != height)
            texture = ZVKTexture::create(width, height);
        if (!texture)
            return false;
        m_outputPixelBuffer = std::move(buffer);
        m_outputTexture = texture;
        driver->registerTextureBackedPixelBuffer(m_outputPixelBuffer.get(), m_outputTexture);
    } else if (!m_externalDrawable || !m_externalDrawable->texture()) {
        return false;
    }
    m_commandBuffer = driver->newCommandBuffer();
    m_renderingStarted = true;
    m_rendererOutputIsDirty = false;
    return true;
}

ZVKTextureRef ZVKMetalTextureRenderer::targetTextureForRendering() const
{
    // Only pixel buffer passes set this, and a renderer in that mode takes no drawables, so the
    // two sources do not compete. For a multisample pass this is the texture resolved into, not
    // the multisample one.
    if (m_outputTexture)
        return m_outputTexture;
    if (m_outputTextureSource == kTargetDrawable && m_externalDrawable)
        return m_externalDrawable->texture();
    return nullptr;
}

void ZVKMetalTextureRenderer::setInputTexture(ZVKTextureRef texture, std::uint64_t index)
{
    std::lock_guard lock(m_inputTexturesLock);
    if (index < m_inputTextures.size())
        m_inputTextures[index] = std::move(texture);
}

void ZVKMetalTextureRenderer::setInputTexturesCount(std::uint64_t count)
{
    std::lock_guard lock(m_inputTexturesLock);
    // Growing adds empty slots, which block sprites until filled; shrinking drops the textures
    // past the new end. The count is capped at what the encoder can bind.
    m_inputTextures.resize(std::min<std::uint64_t>(count, ZVKRenderCommandEncoder::kMaxTextures));
}

ZVKTextureRef ZVKMetalTextureRenderer::inputTexture(std::uint64_t index)
{
    std::lock_guard lock(m_inputTexturesLock);
    return index < m_inputTextures.size() ? m_inputTextures[index] : nullptr;
}

std::uint64_t ZVKMetalTextureRenderer::inputTexturesCount()
{
    std::lock_guard lock(m_inputTexturesLock);
    return m_inputTextures.size();
}

std::shared_ptr<ZVKColor> ZVKMetalTextureRenderer::backgroundColor() const
{
    std::lock_guard lock(m_colorLock);
    return m_backgroundColor;
}

void ZVKMetalTextureRenderer::setBackgroundColor(std::shared_ptr<ZVKColor> color)
{
    std::lock_guard lock(m_colorLock);
    // Null becomes the clear color, so the drawing code can dereference the color without a check.
    m_backgroundColor = color ? std::move(color) : ZVKColor::clearColor();
}

void ZVKMetalTextureRenderer::bindTarget(const ZVKTextureRef& texture)
{
    // Attaches level 0 only. The attachment must come before clearTo, which clears whatever the
    // framebuffer holds at that moment.
    glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, texture->name(), 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_framebuffer);
    glViewport(0, 0, texture->width(), texture->height());
}

namespace {
// Opaque red, with r and a at 1, is passed as 0, 0, 1, 1, which puts the red value third.
void clearTo(GLuint framebuffer, const ZVKColor& color)
{
    // Targets hold BGRA bytes.
    const GLfloat bgra[] = { color.b(), color.g(), color.r(), color.a() };
    glClearNamedFramebufferfv(framebuffer, GL_COLOR, 0, bgra);
}
} // namespace

// Clears even when the pass was asked to keep its target's content. Marking the target dirty stops
// the next sprite from clearing it again.
void ZVKMetalTextureRenderer::renderBackgroundColor()
{
    if (!m_renderingStarted)
        return;
    auto target = targetTextureForRendering();
    if (!target)
        return;
    bindTarget(target);
    clearTo(m_framebuffer, *backgroundColor());
    m_rendererOutputIsDirty = true;
}

void ZVKMetalTextureRenderer::renderSpriteWithPrimitivesOfType(std::uint64_t primitiveType, std::uint64_t startVertex,
    std::uint64_t verticesCount, ZVKGpuBufferRef verticesBuffer, ZVKGpuBufferRef textureCoordinatesBuffer,
    std::function<void(ZVKRenderCommandEncoder&)> renderCustomizationHandler,
    std::function<void()> renderCompletionHandler)
{
    // Uses the constant opacity of 1, so the sprite is drawn with its opacity unchanged.
    renderSpriteWithPrimitivesOfType(primitiveType, startVertex, verticesCount, std::move(verticesBuffer),
        std::move(textureCoordinatesBuffer), m_defaultOpacityBuffer, std::move(renderCustomizationHandler),
        std::move(renderCompletionHandler));
}

void ZVKMetalTextureRenderer::renderSpriteWithPrimitivesOfType(std::uint64_t primitiveType, std::uint64_t startVertex,
    std::uint64_t verticesCount, ZVKGpuBufferRef verticesBuffer, ZVKGpuBufferRef textureCoordinatesBuffer,
    ZVKGpuBufferRef opacityBuffer, std::function<void(ZVKRenderCommandEncoder&)> renderCustomizationHandler,
    std::function<void()> renderCompletionHandler)
{
    // An early return here or below also drops the completion handler, so callers cannot count on
    // it being called.
    if (!m_renderingStarted || !targetTextureForRendering())
        return;
    std::vector<ZVKTextureRef> inputs;
    {
        // Works on a copy of the slots, so the lock is not held during GL calls and a slot changed
        // meanwhile does not affect this draw.
        std::lock_guard lock(m_inputTexturesLock);
        inputs = m_inputTextures;
    }
    if (std::any_of(inputs.begin(), inputs.end(), [](const auto& t) { return !t; }))
        return;

    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    ZVKRenderCommandEncoder encoder;
    encoder.setRenderPipelineState(m_renderPipelineState);
    encoder.setVertexBuffer(m_projectionMatrix, 0, kBlendoraMetalDriverProjectionMatrixBindIndex);
    // A null buffer uses up no index, so the ones after it move down: without texture coordinates,
    // the opacities bind where the coordinates would have been.
    std::uint64_t index = kBlendoraMetalDriverVertexBufferBindIndex;
    for (const auto& buffer : { verticesBuffer, textureCoordinatesBuffer, opacityBuffer })
        if (buffer)
            encoder.setVertexBuffer(buffer, 0, index++);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        encoder.setFragmentTexture(inputs[i], i);
        // Only a texture with two or more levels gets the mipmapping sampler.
        encoder.setFragmentSamplerState(
            inputs[i]->mipmapLevelCount() < 2 ? driver->defaultTextureSampler() : driver->mipmappingTextureSampler(),
            i);
    }
    // Both callbacks run after the default bindings and can replace them. The renderer-wide block
    // runs second, so it wins where both set the same index.
    if (renderCustomizationHandler)
        renderCustomizationHandler(encoder);
    if (m_renderCustomizationBlock)
        m_renderCustomizationBlock(encoder);
    draw(encoder, primitiveType, startVertex, verticesCount);
    if (renderCompletionHandler)
        m_commandBuffer->addCompletedHandler(std::move(renderCompletionHandler));
    m_rendererOutputIsDirty = true;
}

void ZVKMetalTextureRenderer::draw(ZVKRenderCommandEncoder& encoder, std::uint64_t primitiveType,
    std::uint64_t startVertex, std::uint64_t verticesCount)
{
    const auto& state = encoder.m_state;
    // Besides skipping useless work, this keeps vertexEnd above zero for the stride division
    // below.
    if (!state || verticesCount == 0)
        return;
    auto output = targetTextureForRendering();
    const auto background = backgroundColor();
    const bool multisample = m_outputTextureSource == kTargetMultisamplePixelBuffer;
    if (multisample) {
        // The multisample texture is kept between draws and made again only when the output size
        // changes.
        if (!m_multisampleTexture || m_multisampleTexture->width() != output->width()
            || m_multisampleTexture->height() != output->height())
            m_multisampleTexture = ZVKTexture::create(output->width(), output->height(), 1, 4);
        if (!m_multisampleTexture)
            return;
        bindTarget(m_multisampleTexture);
        clearTo(m_framebuffer, *background);
    } else {
        bindTarget(output);
        // Only the first drawing of a pass clears. Once a background, a copy or a sprite has
        // marked the target dirty, later sprites are laid over it.
        if (!m_rendererOutputIsDirty && !m_keepsTargetContent)
            clearTo(m_framebuffer, *background);
    }

    const GLuint program = state->program();
    glUseProgram(program);
    const auto& descriptor = state->descriptor();
    // Blending is set either way, because GL keeps the state of the previous draw. The same
    // factors apply to color and alpha.
    if (descriptor.blendingEnabled) {
        glEnable(GL_BLEND);
        glBlendFunc(glFactor(descriptor.sourceFactor), glFactor(descriptor.destinationFactor));
    } else {
        glDisable(GL_BLEND);
    }

    // Vertex streams into one buffer; uniforms for the rest.
    const std::uint64_t vertexEnd = startVertex + verticesCount;
    // Holds the vertices from 0 up to vertexEnd, because glDrawArrays gets startVertex unchanged:
    // starting at 4 with 4 vertices copies 8.
    std::vector<unsigned char> stream;
    struct Attribute {
        GLuint location;
        std::size_t offset;
        GLint components;
    };
    std::vector<Attribute> attributes;
    // Attribute state also outlasts a draw, so each stream falls back to a constant first. A
    // missing opacity stream reads as 1, missing positions or coordinates as 0.
    for (GLuint location = 1; location <= 3; ++location) {
        glDisableVertexAttribArray(location);
        glVertexAttrib4f(location, location == 3 ? 1.0f : 0.0f, 0.0f, 0.0f, 1.0f);
    }
    for (const auto& [index, bytes] : encoder.m_vertex) {
        // The uniform's type is chosen by byte count alone and has to match the shader's
        // declaration: 64 bytes make a 4x4 matrix, 16 a vec4, 8 a vec2, 4 a float. Sizes between
        // go to the next smaller type, so 12 bytes are sent as a vec2.
        if (index == kBlendoraMetalDriverProjectionMatrixBindIndex || index >= 4) {
            const GLint location = GLint(index);
            const auto* f = reinterpret_cast<const float*>(bytes.data());
            if (bytes.size() >= 64)
                glProgramUniformMatrix4fv(program, location, 1, GL_FALSE, f);
            else if (bytes.size() >= 16)
                glProgramUniform4fv(program, location, 1, f);
            else if (bytes.size() >= 8)
                glProgramUniform2fv(program, location, 1, f);
            else if (bytes.size() >= 4)
                glProgramUniform1fv(program, location, 1, f);
            continue;
        }
        // Without an explicit stride the bytes are shared out evenly: 32 bytes over 4 vertices
        // give 8, two floats each. If the same data had room for 8 vertices, 64 bytes would give
        // 16 and mix neighbours, hence the explicit stride. One that needs more bytes than there
        // are gives 0, the constant case. Strides are cut to whole floats, so an explicit one must
        // be a multiple of 4.
        const auto explicitStride = encoder.m_vertexStrides.find(index);
        const std::size_t stride = explicitStride != encoder.m_vertexStrides.end()
            ? (bytes.size() >= explicitStride->second * vertexEnd ? explicitStride->second / 4 * 4 : 0)
            : bytes.size() / vertexEnd / 4 * 4;
        const auto* f = reinterpret_cast<const float*>(bytes.data());
        if (stride == 0) {
            // Fewer values than vertices (the single default opacity): one value for all.
            if (bytes.size() >= 4)
                glVertexAttrib4f(GLuint(index), f[0], bytes.size() >= 8 ? f[1] : 0.0f, bytes.size() >= 12 ? f[2] : 0.0f,
                    bytes.size() >= 16 ? f[3] : 1.0f);
            continue;
        }
        // An attribute has at most four components; with a stride of 24, the first 16 bytes of
        // each vertex are used and the rest skipped.
        const GLint components = GLint(std::min<std::size_t>(4, stride / 4));
        attributes.push_back({ GLuint(index), stream.size(), components });
        // Repack to tight vectors so every stream has the stride the format says.
        for (std::uint64_t v = 0; v < vertexEnd; ++v) {
            const auto* begin = bytes.data() + v * stride;
            stream.insert(stream.end(), begin, begin + components * 4);
        }
    }
    glNamedBufferData(m_streamBuffer, GLsizeiptr(stream.size()), stream.data(), GL_STREAM_DRAW);
    // glVertexAttribPointer records the buffer bound at the time of the call, so this binding must
    // come first; its last argument is then a byte offset into that buffer.
    glBindBuffer(GL_ARRAY_BUFFER, m_streamBuffer);
    for (const auto& attribute : attributes) {
        glEnableVertexAttribArray(attribute.location);
        glVertexAttribPointer(attribute.location, attribute.components, GL_FLOAT, GL_FALSE, attribute.components * 4,
            reinterpret_cast<const void*>(attribute.offset));
    }

    // Fragment parameters as ranges of one buffer, bound at their index both as a uniform block
    // and as shader storage: fixed-size parameters are uniform blocks, which llvmpipe loads once
    // per draw (storage loads run per pixel and cost a keyed 1080p frame a third of its time);
    // arrays of any length stay storage blocks.
    if (!encoder.m_fragment.empty()) {
        GLint storageAlignment = 16, uniformAlignment = 16;
        glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &storageAlignment);
        glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &uniformAlignment);
        // One offset serves both kinds of binding, so the stricter alignment applies; alignments
        // are powers of two, so the larger suits both.
        const std::size_t alignment = std::size_t(std::max({ storageAlignment, uniformAlignment, 1 }));
        std::vector<unsigned char> parameters;
        std::vector<std::pair<std::uint64_t, std::pair<std::size_t, std::size_t>>> ranges;
        for (const auto& [index, bytes] : encoder.m_fragment) {
            // With an alignment of 256, a 20-byte parameter takes 32 bytes at offset 0 and the
            // next one starts at 256. The zero-filled minimum of 16 also gives an empty parameter
            // a range, since GL refuses one of size zero.
            parameters.resize((parameters.size() + alignment - 1) / alignment * alignment);
            const std::size_t size = std::max<std::size_t>(16, (bytes.size() + 15) / 16 * 16);
            ranges.push_back({ index, { parameters.size(), size } });
            const std::size_t at = parameters.size();
            parameters.resize(at + size, 0);
            std::memcpy(parameters.data() + at, bytes.data(), bytes.size());
        }
        glNamedBufferData(m_parameterBuffer, GLsizeiptr(parameters.size()), parameters.data(), GL_STREAM_DRAW);
        // Bound only after the upload, when the buffer has its final size. A shader that asks a
        // storage array for its length sees the padded range: 5 floats sent read as 8.
        for (const auto& [index, range] : ranges) {
            glBindBufferRange(GL_SHADER_STORAGE_BUFFER, GLuint(index), m_parameterBuffer, GLintptr(range.first),
                GLsizeiptr(range.second));
            glBindBufferRange(
                GL_UNIFORM_BUFFER, GLuint(index), m_parameterBuffer, GLintptr(range.first), GLsizeiptr(range.second));
        }
    }

    // Goes through every unit, not just the used ones, so no texture or sampler from an earlier
    // draw stays bound.
    for (std::size_t i = 0; i < ZVKRenderCommandEncoder::kMaxTextures; ++i) {
        const auto& texture = encoder.m_textures[i];
        glBindTextureUnit(GLuint(i), texture ? texture->name() : 0);
        const auto& sampler = encoder.m_samplers[i];
        glBindSampler(GLuint(i), texture && sampler ? sampler->name : 0);
    }

    glDrawArrays(glPrimitive(primitiveType), GLint(startVertex), GLsizei(verticesCount));

    if (multisample) {
        // The multisample texture is still attached to m_framebuffer, and the blit averages its
        // samples into the output. Source and destination rectangles must be equal for such a
        // resolve, which the size check above ensures. It overwrites the whole output, so the pass
        // shows its latest draw.
        glNamedFramebufferTexture(m_resolveFramebuffer, GL_COLOR_ATTACHMENT0, output->name(), 0);
        glBlitNamedFramebuffer(m_framebuffer, m_resolveFramebuffer, 0, 0, output->width(), output->height(), 0, 0,
            output->width(), output->height(), GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
}

void ZVKMetalTextureRenderer::completeRenderingWithHandler(std::function<void()> handler, bool waitForCompletion)
{
    if (!m_renderingStarted)
        return;
    auto commandBuffer = std::move(m_commandBuffer);
    m_commandBuffer = nullptr;
    if (handler)
        commandBuffer->addCompletedHandler(std::move(handler));
    // The lambda holds the buffer and texture, so the next startRendering can release them without
    // pulling them from under the readback or letting the pool hand the buffer out again.
    if (m_readsBackOutput && m_outputPixelBuffer && m_outputTexture) {
        // The buffer's memory gets the pixels before anyone is told the pass is done.
        commandBuffer->prependCompletedHandler([buffer = m_outputPixelBuffer, texture = m_outputTexture] {
            // The base address is asked for only between lock and unlock, the span in which it is
            // valid.
            buffer->lockBaseAddress();
            ZVKMetalDriver::sharedDriver()->readTexture(*texture, buffer->baseAddress(), buffer->bytesPerRow());
            buffer->unlockBaseAddress();
        });
    }
    // A drawable serves one pass: the next needs a new configure call. Presentation is added after
    // the caller's handler.
    if (m_outputTextureSource == kTargetDrawable) {
        m_outputTextureSource = kTargetNone;
        m_keepsTargetContent = false;
        commandBuffer->addCompletedHandler([drawable = std::move(m_externalDrawable)] { drawable->present(); });
        m_externalDrawable = nullptr;
    }
    // Every handler has to be added before this point.
    commandBuffer->commit();
    if (waitForCompletion)
        commandBuffer->waitUntilCompleted();
    // Cleared last, so a handler that runs during the commit or the wait cannot start a new pass
    // on this renderer.
    m_renderingStarted = false;
    m_rendererOutputIsDirty = false;
}

bool ZVKMetalTextureRenderer::renderOpaqueCopyOfTexture(const ZVKTextureRef& texture)
{
    // The copy moves raw texels with no scaling, blending or format conversion, so size, format
    // and sample count must agree. Multisample passes are refused because a later resolve would
    // overwrite the copy. On false the target is untouched and the caller can draw a sprite
    // instead.
    auto target = targetTextureForRendering();
    if (!m_renderingStarted || !texture || !target || m_outputTextureSource == kTargetMultisamplePixelBuffer
        || texture->width() != target->width() || texture->height() != target->height() || texture->sampleCount() != 1
        || texture->pixelFormat() != target->pixelFormat())
        return false;
    glCopyImageSubData(texture->name(), GL_TEXTURE_2D, 0, 0, 0, 0, target->name(), GL_TEXTURE_2D, 0, 0, 0, 0,
        target->width(), target->height(), 1);
    // Keeps the next sprite from clearing away the copied pixels.
    m_rendererOutputIsDirty = true;
    return true;
}
