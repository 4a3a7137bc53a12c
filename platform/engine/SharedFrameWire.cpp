/*
 * Moves BGRA frames between processes through named POSIX shared memory. The writer creates and
 * maps a segment, fills in its header once, then copies each frame in between two updates of the
 * generation counter. The reader opens the segment by name, checks owner, type, size and header,
 * and copies the rows out with pread. It accepts the copy only if the generation was even and is
 * unchanged afterwards, so neither side ever takes a lock.
 */
#include "SharedFrameWire.h"

#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sharedframe {

namespace {

constexpr int kReadTries = 4;

// pread may return fewer bytes than asked, so this goes on until the length is met. It takes
// explicit offsets and leaves the file position alone, which lets each retry start over from the
// header.
bool readFully(int fd, void* destination, std::size_t length, off_t offset)
{
    auto* out = static_cast<std::uint8_t*>(destination);
    while (length > 0) {
        const ssize_t n = pread(fd, out, length, offset);
        if (n <= 0)
            return false; // truncated under us, or an error
        out += n;
        length -= std::size_t(n);
        offset += n;
    }
    return true;
}

} // namespace

std::string notificationName(const std::string& channel)
{
    return kNotificationNamePrefix + channel;
}

std::string segmentName(uid_t uid, std::uint32_t surfaceID)
{
    return "/com.orbisk.corvex." + std::to_string(uid) + "." + std::to_string(surfaceID);
}

std::optional<std::uint32_t> validSide(double announced)
{
    // The range checks come before the cast because converting NaN or an out-of-range double to an
    // integer is undefined. 1920.0 gives 1920, while 0, 1920.5 and infinity give nothing.
    if (!std::isfinite(announced) || announced < 1 || announced > kMaximumSide || std::trunc(announced) != announced)
        return std::nullopt;
    return std::uint32_t(announced);
}

ReadResult SegmentReader::read(
    std::uint32_t surfaceID, std::uint32_t width, std::uint32_t height, PixelBufferRef& frame)
{
    // Cleared first, so the caller holds no stale frame when any of the checks below fails.
    frame = nullptr;
    if (surfaceID == 0 || width == 0 || height == 0 || width > kMaximumSide || height > kMaximumSide)
        return ReadResult::badHeader;
    const std::string name = segmentName(getuid(), surfaceID);
    // Non-blocking: anyone can make a fifo under our name, and opening one for reading would wait
    // for a writer for ever. The file type is checked right after.
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return ReadResult::missing;
    // Closes the descriptor on every return path below.
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer { fd };

    struct stat info { };
    if (fstat(fd, &info) != 0)
        return ReadResult::missing;
    // Another user's segment under our name is never read.
    if (info.st_uid != getuid() || !S_ISREG(info.st_mode))
        return ReadResult::foreignOwner;
    // The least size a tightly packed frame needs, checked before the pixel buffer is allocated.
    // 1920 x 1080 needs 7680 * 1080 = 8294400 bytes after the header. The 64-bit arithmetic keeps
    // the product from overflowing.
    const std::uint64_t rowBytes = std::uint64_t(width) * 4;
    if (info.st_size < 0 || std::uint64_t(info.st_size) < kHeaderSize
        || rowBytes * height > std::uint64_t(info.st_size) - kHeaderSize)
        return ReadResult::tooSmall;

    auto buffer = PixelBuffer::create(int(width), int(height), PixelFormat::bgra32);
    if (!buffer)
        return ReadResult::tooSmall;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        SegmentHeader before {};
        if (!readFully(fd, &before, sizeof before, 0))
            return ReadResult::tooSmall;
        if (before.magic != kHeaderMagic || before.pixelFormat != kFormatBGRA || before.width != width
            || before.height != height || before.bytesPerRow < rowBytes)
            return ReadResult::badHeader;
        // An odd generation uses up one of the tries, so a sender that stays in the middle of a
        // write leads to busy rather than an endless wait.
        if (before.generation & 1) {
            usleep(200); // the sender is writing
            continue;
        }
        const std::uint64_t stride = before.bytesPerRow;
        // Rows may be padded, but the last one needs only its pixels. A 100 x 10 frame with a
        // stride of 512 needs 512 * 9 + 400 = 5008 bytes.
        if (stride * (height - 1) + rowBytes > std::uint64_t(info.st_size) - kHeaderSize)
            return ReadResult::tooSmall;
        bool whole = true;
        for (std::uint32_t y = 0; y < height && whole; ++y)
            whole = readFully(fd, buffer->data() + std::size_t(y) * std::size_t(buffer->bytesPerRow()), rowBytes,
                off_t(kHeaderSize + stride * y));
        if (!whole)
            return ReadResult::tooSmall;
        std::uint64_t after = 0;
        if (!readFully(fd, &after, sizeof after, offsetof(SegmentHeader, generation)))
            return ReadResult::tooSmall;
        // If the generation was 6 before the rows were read and is 7 or 8 now, the copy may mix
        // two frames, so it is dropped and read again.
        if (after == before.generation) {
            frame = std::move(buffer);
            return ReadResult::ok;
        }
    }
    return ReadResult::busy;
}

std::unique_ptr<SegmentWriter> SegmentWriter::create(std::uint32_t surfaceID, std::uint32_t width, std::uint32_t height)
{
    if (surfaceID == 0 || width == 0 || height == 0 || width > kMaximumSide || height > kMaximumSide)
        return nullptr;
    std::unique_ptr<SegmentWriter> writer(new SegmentWriter());
    writer->m_name = segmentName(getuid(), surfaceID);
    writer->m_surfaceID = surfaceID;
    writer->m_width = width;
    writer->m_height = height;
    writer->m_size = kHeaderSize + std::size_t(width) * 4 * height;
    // Removing the old name first lets O_EXCL guarantee a newly made segment. Readers that still
    // have the old one open keep their own view of it.
    shm_unlink(writer->m_name.c_str());
    const int fd = shm_open(writer->m_name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // Growing the new segment fills it with zeros, so the generation starts at 0 and the reserved
    // fields need no setting.
    if (ftruncate(fd, off_t(writer->m_size)) != 0) {
        close(fd);
        shm_unlink(writer->m_name.c_str());
        return nullptr;
    }
    void* memory = mmap(nullptr, writer->m_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the segment alive without the descriptor.
    close(fd);
    if (memory == MAP_FAILED) {
        shm_unlink(writer->m_name.c_str());
        return nullptr;
    }
    writer->m_memory = static_cast<std::uint8_t*>(memory);
    auto* header = reinterpret_cast<SegmentHeader*>(writer->m_memory);
    header->magic = kHeaderMagic;
    header->width = width;
    header->height = height;
    header->bytesPerRow = width * 4;
    header->pixelFormat = kFormatBGRA;
    return writer;
}

SegmentWriter::~SegmentWriter()
{
    if (m_memory)
        munmap(m_memory, m_size);
    // Only the name goes away; a reader that already opened the segment can finish its copy.
    shm_unlink(m_name.c_str());
}

bool SegmentWriter::write(const PixelBuffer& frame)
{
    if (std::uint32_t(frame.width()) != m_width || std::uint32_t(frame.height()) != m_height
        || frame.pixelFormat() != PixelFormat::bgra32)
        return false;
    auto* header = reinterpret_cast<SegmentHeader*>(m_memory);
    std::atomic_ref<std::uint64_t> generation(header->generation);
    // Makes the counter odd for the duration of the copy: 2 becomes 3 here and 4 at the end. The
    // plain load and store are enough only with a single writing thread at a time.
    const std::uint64_t start = generation.load(std::memory_order_relaxed) | 1;
    generation.store(start, std::memory_order_relaxed);
    // Keeps the pixel writes from becoming visible ahead of the odd generation. The release store
    // at the end does the reverse, publishing the even value only after the pixels.
    std::atomic_thread_fence(std::memory_order_release);
    const std::size_t rowBytes = std::size_t(m_width) * 4;
    // Copied row by row because the source may have padded rows, while the segment's are tightly
    // packed.
    for (std::uint32_t y = 0; y < m_height; ++y)
        std::memcpy(
            m_memory + kHeaderSize + rowBytes * y, frame.data() + std::size_t(frame.bytesPerRow()) * y, rowBytes);
    generation.store(start + 1, std::memory_order_release);
    return true;
}

} // namespace platform::sharedframe
