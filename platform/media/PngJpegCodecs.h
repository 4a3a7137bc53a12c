#pragma once

#include "platform/media/JpegDecoder.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

// PNG and JPEG files read and written with libpng and libjpeg directly, the way OpenCV's codecs
// use those same libraries, so that the stills and cache frames the program handles all the time
// never load OpenCV's codec module (see ImageCodecs.h). Whatever the bytes, nothing here throws,
// exits or leaks; any thread.
namespace platform::pngjpeg {

// The largest image decoded: each side, and the pixels (256 MiB as BGRA). Stills and video frames
// stay far below; a few hostile bytes claiming more get nothing allocated. JPEG files are read
// within the bounds of JpegDecoder.h, the one reader for them.
inline constexpr int maximumSide = jpeg::maximumSide;
inline constexpr int64_t maximumPixels = jpeg::maximumPixels;

// Whether `data` starts as a PNG or a JPEG file does.
bool isPngOrJpeg(const uint8_t* data, size_t size);

// The image in a PNG of at most 8 bits a sample or in a JPEG, exactly as OpenCV's imdecode with
// IMREAD_UNCHANGED gives it: CV_8UC1 (grey, even with a transparent grey value), CV_8UC3 (BGR,
// CMYK made BGR too) or CV_8UC4 (BGRA, for an alpha channel, a transparent colour or transparent
// palette entries). Empty when the file is broken, truncated or too large (where OpenCV gives a
// truncated JPEG's missing rows some leftover samples), and for a JPEG that JpegDecoder.h refuses
// (where OpenCV gives grey blocks for corrupt data, or takes a minute over endless scans).
// Nothing for any other file (another format, 16-bit PNG): a JPEG is never left to OpenCV.
std::optional<cv::Mat> decode(const uint8_t* data, size_t size);

enum class WriteOutcome { written, failed, notHandled };
// Writes a CV_8UC1/3/4 image as PNG (".png", IMWRITE_PNG_COMPRESSION) or a CV_8UC1/3 one as JPEG
// (".jpg", ".jpeg", IMWRITE_JPEG_QUALITY), as imwrite does with the same `parameters`. The file
// appears complete or not at all: it is written beside under a hidden name and renamed. Not
// handled: any other extension, image type or parameter.
WriteOutcome write(const std::string& path, const cv::Mat& image, const std::vector<int>& parameters);

} // namespace platform::pngjpeg
