#pragma once

#include "platform/core/PixelBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

// Frames shared between processes of one user: the pixels live in a POSIX shared-memory segment
// (mode 0600) named after the user and the frame's surface id, and a session-bus signal announces
// each frame. Both the sending output and the receiving input follow this file.
namespace platform::sharedframe {

// The signal: com.orbisk.corvex.Notification.Post(s name, a{sv} userInfo) on this path; receivers
// match arg0 = name.
inline constexpr char kSignalPath[] = "/com/orbisk/corvex/Notification";
inline constexpr char kSignalInterface[] = "com.orbisk.corvex.Notification";
inline constexpr char kSignalMember[] = "Post";
// name = prefix + channel.
inline constexpr char kNotificationNamePrefix[] = "com.orbisk.corvex.";
// userInfo keys: the surface id (u), width and height in pixels (d).
inline constexpr char kSurfaceIDKey[] = "IOSurfaceIDKey";
inline constexpr char kWidthKey[] = "width";
inline constexpr char kHeightKey[] = "height";

inline constexpr std::uint32_t kHeaderMagic = 0x4b56435a; // "ZCVK" read as little-endian bytes
inline constexpr std::uint32_t kFormatBGRA = 0x42475241; // 'BGRA'
inline constexpr std::uint32_t kMaximumSide = 16384;

// The first 64 bytes of a segment; the pixels follow. `generation` is a sequence lock: odd while
// the sender writes, advanced by two for each frame.
struct SegmentHeader {
    std::uint32_t magic;
    std::uint32_t reserved0;
    std::uint64_t generation;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bytesPerRow;
    std::uint32_t pixelFormat;
    std::uint8_t reserved[32];
};
static_assert(sizeof(SegmentHeader) == 64);
inline constexpr std::size_t kHeaderSize = sizeof(SegmentHeader);

// "com.orbisk.corvex." + channel.
std::string notificationName(const std::string& channel);
// "/com.orbisk.corvex.<uid>.<surfaceID>".
std::string segmentName(uid_t uid, std::uint32_t surfaceID);

// A side announced on the wire: finite, whole and within 1..kMaximumSide; nothing otherwise.
std::optional<std::uint32_t> validSide(double announced);

// Why a frame was not read (tests and counters).
enum class ReadResult { ok, missing, foreignOwner, tooSmall, badHeader, busy };

// Reads announced frames of the calling user. Reads go through pread on the segment, never a
// mapping, so a sender that shrinks its segment mid-read gives a short read instead of SIGBUS.
class SegmentReader {
public:
    // Copies the frame of `surfaceID` into a new BGRA buffer when the segment belongs to this
    // user, holds a BGRA frame of exactly the announced size, and a whole frame was read between
    // two equal even generations (a few tries while the sender writes).
    static ReadResult read(std::uint32_t surfaceID, std::uint32_t width, std::uint32_t height, PixelBufferRef& frame);
};

// The sending side: one segment per surface id and size, kept open and rewritten per frame.
class SegmentWriter {
public:
    // A fresh segment (an older one of the same name is replaced); nothing when it cannot be made.
    static std::unique_ptr<SegmentWriter> create(std::uint32_t surfaceID, std::uint32_t width, std::uint32_t height);
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    // Copies a BGRA frame of the segment's size; false for another size or format.
    bool write(const PixelBuffer& frame);
    std::uint32_t surfaceID() const { return m_surfaceID; }
    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }

private:
    SegmentWriter() = default;
    std::string m_name;
    std::uint32_t m_surfaceID = 0;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    std::size_t m_size = 0;
    std::uint8_t* m_memory = nullptr;
};

} // namespace platform::sharedframe
