/*
 * Describes a reference-counted picture that owns its pixels. Constructor and destructor are
 * private, so buffers come from create() and are destroyed through the RefCounted base.
 */
#pragma once

#include "platform/core/RefCounted.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

inline constexpr uint32_t kPixelFormat32BGRA = 0x42475241; // 'BGRA'

// A picture in CPU memory: one plane of `height` rows of `bytesPerRow` bytes, rows 64-byte aligned.
class PixelBuffer : public RefCounted<PixelBuffer> {
public:
    // Null when a side is not positive or memory runs out. The pixels start uninitialised.
    static Ref<PixelBuffer> create(int width, int height, uint32_t pixelFormat = kPixelFormat32BGRA);

    int width() const { return m_width; }
    int height() const { return m_height; }
    uint32_t pixelFormat() const { return m_pixelFormat; }
    size_t bytesPerRow() const { return m_bytesPerRow; }
    uint8_t* baseAddress() const { return m_data.get(); }

private:
    friend class RefCounted<PixelBuffer>;
    PixelBuffer() = default;
    ~PixelBuffer() = default;

    // Memory from aligned_alloc must go to free, not to delete.
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    int m_width = 0;
    int m_height = 0;
    uint32_t m_pixelFormat = 0;
    size_t m_bytesPerRow = 0;
    std::unique_ptr<uint8_t, FreeDeleter> m_data;
};

} // namespace platform
