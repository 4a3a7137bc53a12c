/*
 * Moves pixels between QImage, GL textures and pixel buffers, and copies textures or fills their
 * mipmap levels. Sizes, formats and sample counts are checked on the calling thread, then the GL
 * work runs as a blocking job on the driver's queue, so results are complete on return. The class
 * keeps no state of its own; the shared driver supplies the queue, the size limit and the default
 * pixel format.
 */
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"

#include <QPainter>

#include <cmath>

#include <epoxy/gl.h>

int ZVKTextureLoader::mipmapLevelCountForSize(int width, int height)
{
    // 1920x1080 gives ceil(10.9) = 11 and ceil(10.08) = 11, so 11 levels; 1024x1024 gives 10, the
    // last being 2 pixels wide. Sizes of 1 or less skip the logarithm and count as 0, which the
    // max below raises to 1.
    auto levels = [](int size) { return size > 1 ? int(std::ceil(std::log2(double(size)))) : 0; };
    return std::max(1, std::max(levels(width), levels(height)));
}

ZVKTextureRef ZVKTextureLoader::_textureWithPixelFormat(
    std::uint64_t pixelFormat, int width, int height, bool mipmapped, bool)
{
    return ZVKTexture::create(width, height, mipmapped ? mipmapLevelCountForSize(width, height) : 1, 1, pixelFormat);
}

ZVKTextureRef ZVKTextureLoader::textureFromImage(const QImage& image, bool useMipmapping)
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (image.isNull() || !driver)
        return nullptr;
    // Checked before any memory is allocated, so an oversized image costs nothing; it is refused,
    // not scaled down.
    const auto max = driver->maxSupportedTextureSize();
    if (image.width() > max.width || image.height() > max.height)
        return nullptr;
    // Drawn once into premultiplied BGRA memory, then copied once into the texture.
    QImage bgra(image.width(), image.height(), QImage::Format_ARGB32_Premultiplied);
    bgra.fill(Qt::transparent);
    {
        // The painter needs its own scope: it must have finished with the image before the pixels
        // are read for the upload. Source mode overwrites the destination, alpha included, and
        // does not blend.
        QPainter painter(&bgra);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(0, 0, image);
    }
    auto texture = _textureWithPixelFormat(
        driver->defaultMetalPixelFormat(), image.width(), image.height(), useMipmapping, false);
    if (!texture)
        return nullptr;
    driver->runSynchronouslyOnVideoProcessingQueue(
        [&] { driver->writeTexture(*texture, bgra.constBits(), std::size_t(bgra.bytesPerLine())); });
    // This has to follow the upload, because the smaller levels are computed from level 0.
    if (useMipmapping)
        makeMipmapLevelsForTexture(texture);
    return texture;
}

QImage ZVKTextureLoader::imageFromTexture(const ZVKTextureRef& texture)
{
    // The bytes go into the image unconverted, so the texture's format must already match the
    // image's 32-bit layout, and a multisample texture has no single value per pixel to read.
    if (!texture || texture->pixelFormat() != ZVKPixelFormatBGRA8Unorm || texture->sampleCount() > 1)
        return {};
    QImage image(texture->width(), texture->height(), QImage::Format_ARGB32_Premultiplied);
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    driver->runSynchronouslyOnVideoProcessingQueue(
        [&] { driver->readTexture(*texture, image.bits(), std::size_t(image.bytesPerLine())); });
    return image;
}

PixelBufferRef ZVKTextureLoader::createPixelBufferFromTexture(const ZVKTextureRef& texture)
{
    if (!texture || texture->sampleCount() > 1)
        return nullptr;
    auto buffer = ZVKPixelBuffer::createWithPixelBufferAttributes(
        ZVKPixelBuffer::defaultAttributesWithWidth(texture->width(), texture->height()));
    if (!buffer)
        return nullptr;
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        buffer->lockBaseAddress();
        driver->readTexture(*texture, buffer->baseAddress(), buffer->bytesPerRow());
        buffer->unlockBaseAddress();
    });
    return buffer;
}

bool ZVKTextureLoader::makeMipmapLevelsForTexture(const ZVKTextureRef& texture)
{
    if (!texture || texture->mipmapLevelCount() < 2)
        return false;
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        // The call takes the texture by name, so no binding is disturbed. glFinish then waits for
        // the GPU, so the levels are complete when the caller goes on to use the texture.
        glGenerateTextureMipmap(texture->name());
        glFinish();
    });
    return true;
}

ZVKTextureRef ZVKTextureLoader::mipmappedTextureFromTexture(const ZVKTextureRef& texture)
{
    if (!texture)
        return nullptr;
    // Here the caller gets the same texture back, not a copy, so later writes to either handle
    // show in both.
    if (texture->mipmapLevelCount() >= 2)
        return texture;
    auto mipmapped = _textureWithPixelFormat(
        ZVKMetalDriver::sharedDriver()->defaultMetalPixelFormat(), texture->width(), texture->height(), true, true);
    if (!mipmapped)
        return nullptr;
    _copyFromTexture(texture, mipmapped);
    return mipmapped;
}

ZVKTextureRef ZVKTextureLoader::copiedTextureFromTexture(const ZVKTextureRef& texture)
{
    if (!texture)
        return nullptr;
    // Levels, samples and format are taken over unchanged because the raw copy below converts
    // nothing.
    auto copy = ZVKTexture::create(texture->width(), texture->height(), texture->mipmapLevelCount(),
        texture->sampleCount(), texture->pixelFormat());
    if (!copy)
        return nullptr;
    _copyFromTexture(texture, copy);
    return copy;
}

void ZVKTextureLoader::_copyFromTexture(const ZVKTextureRef& source, const ZVKTextureRef& destination)
{
    if (!source || !destination)
        return;
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        const GLenum sourceTarget = source->sampleCount() > 1 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
        const GLenum destinationTarget = destination->sampleCount() > 1 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
        // Only levels that both textures have can be copied.
        const int levels = std::min(source->mipmapLevelCount(), destination->mipmapLevelCount());
        for (int level = 0; level < levels; ++level) {
            // Each level halves the common size, never going below 1: for 8x2, level 2 is 2 wide
            // and 2 >> 2 = 0 high, which becomes 1. With different sizes, only the area at the
            // origin that fits both is copied.
            const int width = std::max(1, std::min(source->width(), destination->width()) >> level);
            const int height = std::max(1, std::min(source->height(), destination->height()) >> level);
            glCopyImageSubData(source->name(), sourceTarget, level, 0, 0, 0, destination->name(), destinationTarget,
                level, 0, 0, 0, width, height, 1);
        }
        glFinish();
    });
}
