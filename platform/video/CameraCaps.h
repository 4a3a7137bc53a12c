#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _GstCaps GstCaps;

namespace platform {

// One capture format of a camera, as its source element's caps describe it.
struct CameraFormat {
    struct FrameRateRange {
        double minFrameRate = 0;
        double maxFrameRate = 0;
        bool operator==(const FrameRateRange&) const = default;
    };
    int width = 0;
    int height = 0;
    std::vector<FrameRateRange> frameRateRanges;
    // The pixel format code of raw frames (PixelFormat), jpegFormat for motion JPEG, 0 otherwise.
    uint32_t pixelFormat = 0;
    bool operator==(const CameraFormat&) const = default;

    static constexpr uint32_t jpegFormat = 0x6a706567; // 'jpeg'
};

// Every structure of `caps` with a width and a height, in order (rates from fractions, ranges and
// lists of them).
std::vector<CameraFormat> cameraFormatsFromCaps(const GstCaps* caps);
// What a V4L2 device offers; empty when it cannot be opened.
std::vector<CameraFormat> probeV4l2CameraFormats(const std::string& devicePath);

// The GStreamer name of a raw pixel format ("BGRA", "UYVY", ...), empty for the unknown ones.
std::string gstVideoFormatName(uint32_t pixelFormat);
uint32_t pixelFormatFromGstName(const std::string& name);

// A caps string for `format` at `rateNumerator`/`rateDenominator` frames a second (no rate when the
// numerator is 0): "video/x-raw,format=UYVY,width=1280,height=720,framerate=30/1".
std::string cameraCapsDescription(const CameraFormat& format, int rateNumerator, int rateDenominator);

} // namespace platform
