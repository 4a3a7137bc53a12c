/*
 * Allocates a picture's rows as one aligned block and releases it with the matching C call.
 */
#include "PixelBuffer.h"

#include <cstdlib>

namespace platform {

void PixelBuffer::FreeDeleter::operator()(uint8_t* p) const
{
    std::free(p);
}

Ref<PixelBuffer> PixelBuffer::create(int width, int height, uint32_t pixelFormat)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    auto buffer = Ref<PixelBuffer>::adopt(new PixelBuffer());
    buffer->m_width = width;
    buffer->m_height = height;
    buffer->m_pixelFormat = pixelFormat;
    // Rounds the row up to a multiple of 64 bytes: a width of 100 needs 400 and gets 448.
    buffer->m_bytesPerRow = (size_t(width) * 4 + 63) / 64 * 64;
    void* memory = std::aligned_alloc(64, buffer->m_bytesPerRow * size_t(height));
    if (!memory)
        return nullptr;
    buffer->m_data.reset(static_cast<uint8_t*>(memory));
    return buffer;
}

} // namespace platform
