/*
 * Makes pixel buffers from an attribute set, either directly or through pools that hand idle
 * buffers out again, fills them from images and exposes them as textures. An image goes through
 * the pool manager when one is given: the manager finds the pool for the attributes, and the pool
 * returns an idle buffer, makes a new one or refuses. The reference count is the only sign that a
 * buffer is back, so a holder gives it back just by dropping its reference. Pool and manager each
 * guard their state with their own lock, while the texture loader has none.
 */
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <QPainter>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

// An absent entry yields 0, which leaves an exclusive-or unchanged. An entry that is present but
// false still adds its name, so it differs from an absent one.
template <class T> std::size_t entryHash(std::string_view key, const std::optional<T>& value)
{
    return value ? std::hash<std::string_view>()(key) ^ std::hash<T>()(*value) : 0;
}

} // namespace

bool ZVKPixelBufferAttributes::empty() const
{
    return !width && !height && !pixelFormat && !cgImageCompatibility && !cgBitmapContextCompatibility
        && !metalCompatibility && !ioSurfaceProperties;
}

std::size_t ZVKPixelBufferAttributes::hash() const
{
    std::size_t h = entryHash("Width", width) ^ entryHash("Height", height) ^ entryHash("PixelFormatType", pixelFormat)
        ^ entryHash("CGImageCompatibility", cgImageCompatibility)
        ^ entryHash("CGBitmapContextCompatibility", cgBitmapContextCompatibility)
        ^ entryHash("MetalCompatibility", metalCompatibility);
    // This flag is a plain bool, so there is no value to mix in and only the name counts.
    if (ioSurfaceProperties)
        h ^= std::hash<std::string_view>()("IOSurfaceProperties");
    return h;
}

// Carries no size, so neither a buffer nor a pool can be made from it until setPixelBufferWidth
// has been called.
ZVKPixelBufferAttributes ZVKPixelBuffer::defaultAttributes()
{
    ZVKPixelBufferAttributes attributes;
    attributes.cgImageCompatibility = true;
    attributes.cgBitmapContextCompatibility = true;
    attributes.metalCompatibility = true;
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    attributes.ioSurfaceProperties = true;
    return attributes;
}

ZVKPixelBufferAttributes ZVKPixelBuffer::defaultAttributesWithWidth(std::uint64_t width, std::uint64_t height)
{
    auto attributes = defaultAttributes();
    attributes.setPixelBufferWidth(width, height);
    return attributes;
}

PixelBufferRef ZVKPixelBuffer::createWithPixelBufferAttributes(const ZVKPixelBufferAttributes& attributes)
{
    const auto width = attributes.cvPixelBufferWidth();
    const auto height = attributes.cvPixelBufferHeight();
    // Checked while the values are still 64-bit: the upper bound keeps the casts to int below from
    // changing them. 32768 passes, 32769 does not.
    if (width == 0 || height == 0 || width > 32768 || height > 32768)
        return nullptr;
    const std::uint32_t format = attributes.pixelFormat.value_or(platform::kPixelFormat32BGRA);
    if (!platform::isSupportedPixelFormat(format))
        return nullptr;
    return platform::PixelBuffer::create(int(width), int(height), format);
}

PixelBufferRef ZVKPixelBuffer::createDefaultPixelBufferWithWidth(std::uint64_t width, std::uint64_t height)
{
    return createWithPixelBufferAttributes(defaultAttributesWithWidth(width, height));
}

PixelBufferRef ZVKPixelBuffer::createPixelBufferFromCGImage(const QImage& image, ZVKPixelBufferPoolManager* poolManager,
    const ZVKPixelBufferAttributes& attributesIn, ZVKInterpolationQuality interpolationQuality)
{
    if (image.isNull())
        return nullptr;
    // A copy, because the size may be filled in. If just one dimension is missing, both are taken
    // from the image, so a width of 640 without a height is dropped too.
    auto attributes = attributesIn;
    if (attributes.cvPixelBufferWidth() == 0 || attributes.cvPixelBufferHeight() == 0)
        attributes.setPixelBufferWidth(std::uint64_t(image.width()), std::uint64_t(image.height()));
    // The two ways differ: the pool path needs a pixel format entry and can refuse when its
    // buffers are all out, while direct creation falls back to BGRA.
    PixelBufferRef buffer = poolManager ? poolManager->createPixelBufferWithAttributes(attributes)
                                        : createWithPixelBufferAttributes(attributes);
    if (!buffer)
        return nullptr;
    // Premultiplied ARGB32 is BGRA in memory on little-endian machines: rows are copied.
    if (buffer->width() == image.width() && buffer->height() == image.height()
        && image.format() == QImage::Format_ARGB32_Premultiplied) {
        // Rows may be padded differently on the two sides, so the shorter length is copied to stay
        // inside both.
        const std::size_t rowBytes = std::min<std::size_t>(buffer->bytesPerRow(), image.bytesPerLine());
        // With equal row lengths the image is one block and a single copy does; otherwise each row
        // is placed at its own stride.
        if (image.bytesPerLine() == buffer->bytesPerRow()) {
            std::memcpy(buffer->baseAddress(), image.constBits(), rowBytes * image.height());
        } else {
            for (int y = 0; y < image.height(); ++y)
                std::memcpy(buffer->baseAddress() + y * buffer->bytesPerRow(), image.constScanLine(y), rowBytes);
        }
        return buffer;
    }
    // Wraps the buffer's memory without copying, so painting writes straight into the buffer,
    // which must outlive this image.
    QImage target(buffer->baseAddress(), buffer->width(), buffer->height(), int(buffer->bytesPerRow()),
        QImage::Format_ARGB32_Premultiplied);
    // A buffer from a pool still holds the pixels of its last use, so they are cleared first.
    target.fill(Qt::transparent);
    QPainter painter(&target);
    // Source mode replaces pixels together with their alpha instead of blending them over what is
    // there.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // None (1) and low (2) sample the nearest pixel; default, medium and high filter.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, interpolationQuality != 1 && interpolationQuality != 2);
    painter.drawImage(QRectF(0, 0, image.width(), image.height()), image);
    painter.end();
    return buffer;
}

// Takes a reference of its own, so the caller may drop its reference afterwards. A pooled buffer
// stays out of its pool as long as this object lives.
std::shared_ptr<ZVKPixelBuffer> ZVKPixelBuffer::newWithCVPixelBuffer(platform::PixelBuffer* buffer)
{
    if (!buffer)
        return nullptr;
    return std::shared_ptr<ZVKPixelBuffer>(new ZVKPixelBuffer(PixelBufferRef::retain(buffer)));
}

// ---- pool

ZVKPixelBufferPool::ZVKPixelBufferPool(ZVKPixelBufferAttributes attributes, std::size_t maximumBufferCount)
    : m_attributes(std::move(attributes))
    , m_maximumBufferCount(std::max<std::size_t>(1, maximumBufferCount))
{
}

// A set without a size is refused here, since each later request would fail on it. A maximum of 0
// is raised to 1 by the constructor.
std::shared_ptr<ZVKPixelBufferPool> ZVKPixelBufferPool::newWithPixelBufferAttributes(
    const ZVKPixelBufferAttributes& attributes, std::size_t maximumBufferCount)
{
    if (attributes.cvPixelBufferWidth() == 0 || attributes.cvPixelBufferHeight() == 0)
        return nullptr;
    return std::shared_ptr<ZVKPixelBufferPool>(new ZVKPixelBufferPool(attributes, maximumBufferCount));
}

std::shared_ptr<ZVKPixelBufferPool> ZVKPixelBufferPool::newDefaultWithWidth(std::int32_t width, std::int32_t height)
{
    // Must come before the conversion to unsigned, where -1 would turn into a huge width.
    if (width <= 0 || height <= 0)
        return nullptr;
    return newWithPixelBufferAttributes(ZVKPixelBuffer::defaultAttributesWithWidth(width, height));
}

// Reuses the first idle buffer, else adds one while there is room, else counts a drop. With a
// maximum of 8 and 8 buffers out, the ninth request returns null. Reused buffers keep their old
// pixels, so the taker has to overwrite them.
PixelBufferRef ZVKPixelBufferPool::requestPixelBuffer()
{
    std::lock_guard lock(m_lock);
    const auto now = std::chrono::steady_clock::now();
    for (auto& slot : m_slots) {
        // Only the pool holds it: nobody else can take a reference meanwhile.
        if (slot.buffer->referenceCount() == 1) {
            // Age counts from handing out, not from return: a buffer held for two seconds is
            // already past its age when it comes back.
            slot.lastUse = now;
            // The taker writes new pixels: a texture uploaded from the old ones is stale.
            slot.buffer->bumpGeneration();
            return slot.buffer;
        }
    }
    if (m_slots.size() >= m_maximumBufferCount) {
        ++m_dropped;
        return nullptr;
    }
    auto buffer = ZVKPixelBuffer::createWithPixelBufferAttributes(m_attributes);
    // A failed creation takes no slot and is not counted as a drop.
    if (!buffer)
        return nullptr;
    // The slot and the caller now hold one reference each, which marks the buffer as in use.
    m_slots.push_back({ buffer, now });
    return buffer;
}

// Buffers that are out stay in their slots whatever their age, so they still count towards the
// maximum.
void ZVKPixelBufferPool::flush(bool excess)
{
    std::lock_guard lock(m_lock);
    const auto oldest = std::chrono::steady_clock::now() - kMaximumBufferAge;
    std::erase_if(m_slots,
        [&](const Slot& slot) { return slot.buffer->referenceCount() == 1 && (excess || slot.lastUse < oldest); });
}

std::size_t ZVKPixelBufferPool::allocatedBuffersCount()
{
    std::lock_guard lock(m_lock);
    return m_slots.size();
}

std::uint64_t ZVKPixelBufferPool::droppedRequestsCount()
{
    std::lock_guard lock(m_lock);
    return m_dropped;
}

// ---- pool manager

std::shared_ptr<ZVKPixelBufferPool> ZVKPixelBufferPoolManager::poolForAttributes(
    const ZVKPixelBufferAttributes& attributes)
{
    if (attributes.empty() || !attributes.pixelFormat || attributes.cvPixelBufferWidth() == 0
        || attributes.cvPixelBufferHeight() == 0)
        return nullptr;
    // Held from the lookup to the insertion, so two threads asking for the same new set get one
    // pool.
    std::lock_guard lock(m_lock);
    auto it = m_pixelBufferPools.find(attributes);
    if (it != m_pixelBufferPools.end())
        return it->second;
    auto pool = ZVKPixelBufferPool::newWithPixelBufferAttributes(attributes, m_maximumBuffersPerPool);
    if (pool)
        m_pixelBufferPools.emplace(attributes, pool);
    return pool;
}

// Each request also trims its pool of aged buffers. The one just obtained survives, as the
// caller's reference makes its count 2. The manager's lock is released before the pool's is taken,
// so the two are never held together here.
PixelBufferRef ZVKPixelBufferPoolManager::createPixelBufferWithAttributes(const ZVKPixelBufferAttributes& attributes)
{
    auto pool = poolForAttributes(attributes);
    if (!pool)
        return nullptr;
    auto buffer = pool->requestPixelBuffer();
    if (buffer)
        pool->flush();
    return buffer;
}

std::size_t ZVKPixelBufferPoolManager::poolsCount()
{
    std::lock_guard lock(m_lock);
    return m_pixelBufferPools.size();
}

// ---- loader

std::shared_ptr<ZVKPixelBufferMetalLoader> ZVKPixelBufferMetalLoader::initWithTexturesCache(
    ZVKMetalTextureCacheRef cache)
{
    // A cache is made only when the caller passes none; a given one is shared with its other
    // users.
    if (!cache && ZVKMetalTextureCacheCreate(&cache) != kZVKReturnSuccess)
        return nullptr;
    std::shared_ptr<ZVKPixelBufferMetalLoader> loader(new ZVKPixelBufferMetalLoader());
    loader->m_texturesCache = std::move(cache);
    return loader;
}

ZVKPixelBufferMetalLoader::~ZVKPixelBufferMetalLoader()
{
    unloadPixelBuffer();
}

// The old buffer is let go first, so after a failed load nothing is loaded. Both members are set
// only once the texture exists, which keeps them either both set or both null.
bool ZVKPixelBufferMetalLoader::loadPixelBuffer(platform::PixelBuffer* buffer)
{
    unloadPixelBuffer();
    if (!buffer || buffer->pixelFormat() != platform::kPixelFormat32BGRA)
        return false;
    ZVKMetalTextureRef texture;
    if (m_texturesCache->createTextureFromImage(
            buffer, ZVKPixelFormatBGRA8Unorm, buffer->width(), buffer->height(), 0, &texture)
        != kZVKReturnSuccess)
        return false;
    m_pixelBuffer = PixelBufferRef::retain(buffer);
    m_rgbTexture = std::move(texture);
    return true;
}

void ZVKPixelBufferMetalLoader::unloadPixelBuffer()
{
    if (!m_rgbTexture)
        return;
    // The texture goes before the buffer whose pixels it was made from.
    m_rgbTexture = nullptr;
    m_pixelBuffer = nullptr;
}
