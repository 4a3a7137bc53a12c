/*
 * Builds pixel buffers over memory the caller lends or over a block of their own, and undoes that
 * on destruction. Both ways check size and format before constructing anything, so a refused
 * request yields null and runs no callback. For an owned block, allocate first lays out the
 * planes, then sizes one block for all of them and only then points each plane into it.
 */
#include "PixelBuffer.h"

#include <chrono>
#include <cstddef>
#include <new>

namespace platform {

namespace {

constexpr int rowAlignment = 64;
// Anything larger is a caller's mistake, not a frame.
constexpr int64_t maximumDimension = 1 << 15;

// Rounds up to a multiple of 64: a BGRA row of 100 pixels takes 400 bytes and becomes 448, while
// 64 stays 64.
int alignedRow(int bytes)
{
    return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}

// The upper bound also keeps the int row arithmetic from overflowing: 32768 pixels of 4 bytes make
// 131072 bytes a row.
bool isPlausibleSize(int width, int height)
{
    return width > 0 && height > 0 && width <= maximumDimension && height <= maximumDimension;
}

} // namespace

PixelBuffer::PixelBuffer(int width, int height, uint32_t pixelFormat)
    : m_width(width)
    , m_height(height)
    , m_pixelFormat(pixelFormat)
    // Far apart per nanosecond of creation: bumps of one buffer never reach a later one's start.
    , m_generation(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) << 20)
{
}

bool PixelBuffer::lockBaseAddress(LockFlags) const
{
    return true;
}

void PixelBuffer::unlockBaseAddress(LockFlags flags) const
{
    if (flags == LockFlags::ReadWrite)
        bumpGeneration();
}

PixelBuffer::~PixelBuffer()
{
    if (m_recycle)
        m_recycle(std::move(m_storage));
    if (m_release)
        m_release();
}

PixelBufferRef PixelBuffer::wrap(
    int width, int height, uint32_t pixelFormat, uint8_t* data, int bytesPerRow, std::function<void()> release)
{
    // Planar formats are turned away by the bytesPerPixel test. Their minimum row is 0, so the row
    // length test alone would let them through.
    if (!data || !isPlausibleSize(width, height) || bytesPerPixel(pixelFormat) <= 0
        || bytesPerRow < minimumBytesPerRow(pixelFormat, width))
        return nullptr;
    // A new object starts with a count of one; adopt takes that one over without adding another.
    auto buffer = PixelBufferRef::adopt(new PixelBuffer(width, height, pixelFormat));
    buffer->m_planes.push_back({ data, width, height, bytesPerRow });
    buffer->m_release = std::move(release);
    return buffer;
}

PixelBufferRef PixelBuffer::create(int width, int height, uint32_t pixelFormat)
{
    return create(width, height, pixelFormat, {}, {});
}

PixelBufferRef PixelBuffer::create(
    int width, int height, uint32_t pixelFormat, std::vector<uint8_t> storage, Recycler recycle)
{
    if (!isPlausibleSize(width, height) || !isSupportedPixelFormat(pixelFormat))
        return nullptr;
    auto buffer = PixelBufferRef::adopt(new PixelBuffer(width, height, pixelFormat));
    if (!buffer->allocate(std::move(storage)))
        return nullptr;
    // Set only once allocation succeeded, so a buffer that failed never calls the recycler from
    // its destructor.
    buffer->m_recycle = std::move(recycle);
    return buffer;
}

bool PixelBuffer::allocate(std::vector<uint8_t> storage)
{
    // Rounded up so that an odd last column or row still has chroma: a width of 5 gives 3 samples.
    const int chromaWidth = (m_width + 1) / 2;
    const int chromaHeight = (m_height + 1) / 2;
    std::vector<Plane> planes;
    if (bytesPerPixel(m_pixelFormat) > 0) {
        planes.push_back({ nullptr, m_width, m_height, alignedRow(minimumBytesPerRow(m_pixelFormat, m_width)) });
    } else if (m_pixelFormat == PixelFormat::i420) {
        planes.push_back({ nullptr, m_width, m_height, alignedRow(m_width) });
        planes.push_back({ nullptr, chromaWidth, chromaHeight, alignedRow(chromaWidth) });
        planes.push_back({ nullptr, chromaWidth, chromaHeight, alignedRow(chromaWidth) });
    } else {
        // Only the two NV12 formats get here, as create has checked the format. A chroma sample is
        // a Cb/Cr pair, hence two bytes each.
        planes.push_back({ nullptr, m_width, m_height, alignedRow(m_width) });
        planes.push_back({ nullptr, chromaWidth, chromaHeight, alignedRow(chromaWidth * 2) });
    }
    size_t total = 0;
    for (const auto& plane : planes)
        total += size_t(plane.bytesPerRow) * size_t(plane.height);
    // A vector's memory is only aligned for its element type: the planes start at the first
    // aligned byte of a slightly larger block, so every row is aligned (SIMD loops, GL uploads).
    try {
        storage.resize(total + rowAlignment - 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The address is read after the resize, which may have moved the block.
    m_storage = std::move(storage);
    const auto address = reinterpret_cast<uintptr_t>(m_storage.data());
    // An address 16 past a multiple of 64 gives an offset of 48. The outer remainder turns 64 into
    // 0 for an aligned address; without it the planes would run one byte past the 63 spare ones.
    size_t offset = (rowAlignment - address % rowAlignment) % rowAlignment;
    for (auto& plane : planes) {
        plane.data = m_storage.data() + offset;
        // Rows are multiples of 64 bytes, so the next plane starts aligned too.
        offset += size_t(plane.bytesPerRow) * size_t(plane.height);
    }
    m_planes = std::move(planes);
    return true;
}

} // namespace platform
