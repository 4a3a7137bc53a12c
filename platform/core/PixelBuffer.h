#pragma once

#include "PixelFormat.h"
#include "RefCounted.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class PixelBuffer;
using PixelBufferRef = Ref<PixelBuffer>;

// Values that travel with the pixels (colour space, field order, ...) into copies.
using PixelBufferAttachment = std::variant<int64_t, double, std::string>;
using PixelBufferAttachments = std::map<std::string, PixelBufferAttachment>;

// An image in CPU memory with one to three planes (packed BGRA/ARGB/UYVY/gray, NV12, I420), every row
// 64-byte aligned. Shared through an intrusive atomic count: a raw pointer handed through a
// C callback can be turned back into an owning PixelBufferRef. Pixels are plain memory, so there
// is no locking: producers write only into buffers they alone hold, and a delivered buffer is
// not written again.
class PixelBuffer : public RefCounted<PixelBuffer> {
public:
    struct Plane {
        uint8_t* data = nullptr;
        int width = 0; // in samples of that plane (NV12 chroma: pairs of Cb/Cr)
        int height = 0;
        int bytesPerRow = 0;
    };

    // Storage handed back to a pool when the buffer goes away.
    using Recycler = std::function<void(std::vector<uint8_t>&&)>;

    // Nothing for a non-positive or absurd size, an unsupported format or a failed allocation.
    static PixelBufferRef create(int width, int height, uint32_t pixelFormat = PixelFormat::bgra32);
    // The same, over storage taken from a pool (resized as needed); `recycle` gets it back.
    static PixelBufferRef create(
        int width, int height, uint32_t pixelFormat, std::vector<uint8_t> storage, Recycler recycle);

    // A packed buffer over memory the caller allocated, `bytesPerRow` apart; `release` runs when
    // the buffer goes away. Nothing (and `release` not run) for a size, format or row length that
    // does not fit.
    static PixelBufferRef wrap(
        int width, int height, uint32_t pixelFormat, uint8_t* data, int bytesPerRow, std::function<void()> release);

    int width() const { return m_width; }
    int height() const { return m_height; }
    uint32_t pixelFormat() const { return m_pixelFormat; }
    int planeCount() const { return int(m_planes.size()); }
    const Plane& plane(int index) const { return m_planes.at(size_t(index)); }
    uint8_t* data(int planeIndex = 0) const { return plane(planeIndex).data; }
    int bytesPerRow(int planeIndex = 0) const { return plane(planeIndex).bytesPerRow; }
    // The first plane's pixels.
    uint8_t* baseAddress() const { return data(0); }

    PixelBufferAttachments& attachments() { return m_attachments; }
    const PixelBufferAttachments& attachments() const { return m_attachments; }

private:
    friend class RefCounted<PixelBuffer>;
    PixelBuffer(int width, int height, uint32_t pixelFormat);
    ~PixelBuffer();
    bool allocate(std::vector<uint8_t> storage);

    int m_width;
    int m_height;
    uint32_t m_pixelFormat;
    std::vector<uint8_t> m_storage;
    std::vector<Plane> m_planes;
    PixelBufferAttachments m_attachments;
    Recycler m_recycle;
    std::function<void()> m_release;
};

} // namespace platform
