#pragma once

#include "PixelFormat.h"
#include "RefCounted.h"

#include <atomic>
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
// C callback can be turned back into an owning PixelBufferRef. Pixels are plain memory:
// producers write only into buffers they alone hold, and a delivered buffer is not written again.
// A writer that writes into a buffer again brackets the write with lockBaseAddress and
// unlockBaseAddress, which bumps the generation: upload caches key textures by (buffer,
// generation) and upload again only when it changed.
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

    enum class LockFlags { ReadWrite, ReadOnly };
    // Nothing is locked (the memory is always there); unlocking after a read-write lock bumps the
    // generation, telling caches the pixels changed. Always succeeds.
    bool lockBaseAddress(LockFlags flags = LockFlags::ReadWrite) const;
    void unlockBaseAddress(LockFlags flags = LockFlags::ReadWrite) const;
    // Changes with every landed write. Starts from the creation time, so a new buffer at the
    // address of a freed one never repeats the freed one's generations.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }
    void bumpGeneration() const { m_generation.fetch_add(1, std::memory_order_acq_rel); }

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
    mutable std::atomic<uint64_t> m_generation;
};

} // namespace platform
