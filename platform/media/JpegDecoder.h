#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

// The one reader of JPEG files from outside, whoever asks (OpenCV's images through
// PngJpegCodecs.h, Qt's through ImageFileReader.h): libjpeg within bounds of memory, scans and
// work, whatever the bytes. Nothing here throws, exits or prints; any thread.
namespace platform::jpeg {

// The largest image decoded: each side, and the pixels (256 MiB as BGRA).
inline constexpr int maximumSide = 32768;
inline constexpr int64_t maximumPixels = int64_t(1) << 26;
// The memory one reading holds at its peak, in every mode: libjpeg's buffers and the image while it
// decodes (a progressive file holds its whole image as coefficients until its last scan, two bytes
// a sample), then the image and the copies its caller makes of it (Request::copies). Any file
// may take 256 MiB; a larger one, up to 512 MiB, at most 256 bytes for each byte it has: a camera's
// photo of 50 MP, progressive and not subsampled, is megabytes, where a few KiB of scans that are
// never sent can ask for as much.
inline constexpr int64_t maximumDecodingBytes = maximumPixels * 4;
inline constexpr int64_t maximumLargeFileDecodingBytes = maximumDecodingBytes * 2;
inline constexpr int64_t decodingBytesPerFileByte = 256;
// Stray bytes between the last scan's data and the end marker that still decode: the padding
// some cameras and tools leave there. More are taken for entropy data that lost its way.
inline constexpr int maximumStrayBytesBeforeEnd = 32;
// Scans read from one progressive file: real ones have about ten; thousands of empty ones only
// burn time.
inline constexpr int maximumScans = 500;
// The time a file may take, counted as the coefficient blocks its scans visit: each scan can visit
// every block of the image, however few bytes it has, so a few hundred cheap scans of a large
// image cost a minute. libjpeg's own progressions visit each block about six times over; past
// sixteen times (or a million visits for a small image) the file is refused.
inline constexpr int64_t maximumVisitsPerBlock = 16;
inline constexpr int64_t minimumVisitBudget = int64_t(1) << 20;

// Whether `data` starts as a JPEG file does.
bool isJpeg(const uint8_t* data, size_t size);

// The memory a reading of a file of `fileBytes` may hold at its peak (see above).
int64_t decodingBound(size_t fileBytes);

// How the samples are laid out in the image made.
enum class Layout {
    // One byte a pixel for a grey file, B, G, R for any other: as OpenCV's imdecode gives them.
    asStored,
    // B, G, R, 0xFF for every file: QImage::Format_RGB32 on this machine.
    bgrx,
};

struct Request {
    Layout layout = Layout::asStored;
    // When both are set, the file is decoded at the smallest of 1/8, 2/8 ... 8/8 of its size that
    // is at least this large both ways (libjpeg scales while it decodes, at little cost).
    int coverWidth = 0;
    int coverHeight = 0;
    // Reads the EXIF orientation (1-8) from the file.
    bool readOrientation = false;
    // The images of the decoded size its caller holds at once after the decoding, this one among
    // them (2 where it makes a turned or scaled copy): counted against the memory bound.
    int copies = 1;
};

struct Header {
    int width = 0;
    int height = 0;
    // EXIF's: 1 is upright; only read when asked.
    int orientation = 1;
};

// Where the image goes: called once, with its size and bytes a pixel, before any row is
// decoded; gives the first row and the bytes from one row to the next (at least width *
// channels), or null to refuse.
using Allocate = std::function<uint8_t*(int width, int height, int channels, size_t& bytesPerRow)>;

struct Decoded {
    Header header; // the file's
    int width = 0; // what was decoded: the file's size, or less when asked to scale
    int height = 0;
    int channels = 0;
};

// The image in a grey, colour or CMYK file (CMYK made BGR as OpenCV makes it). Nothing when the
// file is broken, truncated, too large or too long to decode, or holds data libjpeg had to make up
// (corrupt entropy data, an early end, a broken progression, a scan's data whose length does not
// match): what the file's header holds only warnings about (an unknown JFIF version, stray bytes
// between its segments) decodes, and so do a few stray bytes before its end marker.
std::optional<Decoded> decode(const uint8_t* data, size_t size, const Request& request, const Allocate& allocate);

// The file's size (and orientation) from its header, within the same bounds; nothing decoded.
std::optional<Header> readHeader(const uint8_t* data, size_t size, bool readOrientation = false);

} // namespace platform::jpeg
