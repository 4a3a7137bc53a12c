#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "platform/core/PixelBuffer.h"

#include <QImage>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

using PixelBufferRef = platform::Ref<platform::PixelBuffer>;

// The attribute set of a pixel buffer. Equal sets (every field) find the same pool.
struct ZVK_EXPORT ZVKPixelBufferAttributes {
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::uint32_t> pixelFormat;
    std::optional<bool> cgImageCompatibility;
    std::optional<bool> cgBitmapContextCompatibility;
    std::optional<bool> metalCompatibility;
    bool ioSurfaceProperties = false; // present (shareable memory)

    // The size entries, 0 when absent.
    std::uint64_t cvPixelBufferWidth() const { return width.value_or(0); }
    std::uint64_t cvPixelBufferHeight() const { return height.value_or(0); }
    void setPixelBufferWidth(std::uint64_t w, std::uint64_t h)
    {
        width = w;
        height = h;
    }
    bool empty() const;
    // Exclusive-or over the present entries of hash(entry name) ^ hash(value); 0 when empty.
    std::size_t hash() const;
    friend bool operator==(const ZVKPixelBufferAttributes&, const ZVKPixelBufferAttributes&) = default;
};

struct ZVKPixelBufferAttributesHash {
    std::size_t operator()(const ZVKPixelBufferAttributes& attributes) const { return attributes.hash(); }
};

class ZVKPixelBufferPoolManager;

// Interpolation when an image is drawn into a buffer (0 default, 1 none, 2 low, 3 high, 4 medium).
using ZVKInterpolationQuality = std::int32_t;

// Making BGRA pixel buffers, and an object holding one.
class ZVK_EXPORT ZVKPixelBuffer {
public:
    static ZVKPixelBufferAttributes defaultAttributes();
    static ZVKPixelBufferAttributes defaultAttributesWithWidth(std::uint64_t width, std::uint64_t height);
    // In the format entry's layout (32-bit BGRA when there is none); null without a positive size or
    // for a format pixel buffers cannot hold.
    static PixelBufferRef createWithPixelBufferAttributes(const ZVKPixelBufferAttributes& attributes);
    static PixelBufferRef createDefaultPixelBufferWithWidth(std::uint64_t width, std::uint64_t height);
    // The image drawn into a new buffer (its size when the attributes carry none).
    static PixelBufferRef createPixelBufferFromCGImage(const QImage& image, ZVKPixelBufferPoolManager* poolManager,
        const ZVKPixelBufferAttributes& attributes, ZVKInterpolationQuality interpolationQuality);

    static std::shared_ptr<ZVKPixelBuffer> newWithCVPixelBuffer(platform::PixelBuffer* buffer);
    platform::PixelBuffer* cvPixelBufferRef() const { return m_buffer.get(); }

private:
    explicit ZVKPixelBuffer(PixelBufferRef buffer)
        : m_buffer(std::move(buffer))
    {
    }
    PixelBufferRef m_buffer;
};

// A bounded set of reusable buffers of one attribute set. A buffer is free again when only the
// pool holds it. When every buffer is out, a request is refused and counted as a drop: the
// caller skips that frame instead of blocking the video thread or allocating without end.
class ZVK_EXPORT ZVKPixelBufferPool {
public:
    static constexpr std::size_t kDefaultMaximumBufferCount = 8;
    // Idle buffers older than this are freed by `flush`.
    static constexpr std::chrono::milliseconds kMaximumBufferAge { 1000 };

    static std::shared_ptr<ZVKPixelBufferPool> newWithPixelBufferAttributes(
        const ZVKPixelBufferAttributes& attributes, std::size_t maximumBufferCount = kDefaultMaximumBufferCount);
    static std::shared_ptr<ZVKPixelBufferPool> newDefaultWithWidth(std::int32_t width, std::int32_t height);

    PixelBufferRef requestPixelBuffer();
    // Frees idle buffers past their age; with `excess`, every idle buffer.
    void flush(bool excess = false);

    const ZVKPixelBufferAttributes& attributes() const { return m_attributes; }
    std::size_t maximumBufferCount() const { return m_maximumBufferCount; }
    std::size_t allocatedBuffersCount();
    std::uint64_t droppedRequestsCount();

private:
    ZVKPixelBufferPool(ZVKPixelBufferAttributes attributes, std::size_t maximumBufferCount);
    struct Slot {
        PixelBufferRef buffer;
        std::chrono::steady_clock::time_point lastUse;
    };
    ZVKPixelBufferAttributes m_attributes;
    std::size_t m_maximumBufferCount;
    std::mutex m_lock;
    std::vector<Slot> m_slots;
    std::uint64_t m_dropped = 0;
};

// One pool per distinct attribute set, made on first use and kept.
class ZVK_EXPORT ZVKPixelBufferPoolManager {
public:
    explicit ZVKPixelBufferPoolManager(
        std::size_t maximumBuffersPerPool = ZVKPixelBufferPool::kDefaultMaximumBufferCount)
        : m_maximumBuffersPerPool(maximumBuffersPerPool)
    {
    }
    // Null for attributes without a format or a positive size, or when the pool is exhausted.
    PixelBufferRef createPixelBufferWithAttributes(const ZVKPixelBufferAttributes& attributes);
    std::shared_ptr<ZVKPixelBufferPool> poolForAttributes(const ZVKPixelBufferAttributes& attributes);
    std::size_t poolsCount();

private:
    std::size_t m_maximumBuffersPerPool;
    std::mutex m_lock;
    std::unordered_map<ZVKPixelBufferAttributes, std::shared_ptr<ZVKPixelBufferPool>, ZVKPixelBufferAttributesHash>
        m_pixelBufferPools;
};

// A BGRA buffer as a texture through a texture cache.
class ZVK_EXPORT ZVKPixelBufferMetalLoader {
public:
    // Null when no cache is given and none can be made.
    static std::shared_ptr<ZVKPixelBufferMetalLoader> initWithTexturesCache(ZVKMetalTextureCacheRef cache);
    ~ZVKPixelBufferMetalLoader();

    bool loadPixelBuffer(platform::PixelBuffer* buffer);
    void unloadPixelBuffer();
    ZVKTextureRef texture() const { return ZVKMetalTextureGetTexture(m_rgbTexture); }
    platform::PixelBuffer* pixelBuffer() const { return m_pixelBuffer.get(); }

private:
    ZVKPixelBufferMetalLoader() = default;
    ZVKMetalTextureCacheRef m_texturesCache;
    PixelBufferRef m_pixelBuffer;
    ZVKMetalTextureRef m_rgbTexture;
};
