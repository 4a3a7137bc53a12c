#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace platform {

// Image files. PNG and JPEG, the stills and cache frames the program reads and writes all the
// time, go straight to libpng and libjpeg (PngJpegCodecs.h), with OpenCV's results; a JPEG never
// reaches OpenCV's reader, whatever the flags (JpegDecoder.h bounds its reading). Anything else
// goes through OpenCV's codecs, which bring some seventy libraries with them (GDAL, DICOM,
// OpenEXR...), so the program does not link them: it loads them, as the module
// KalvoImageCodecs.so beside its executable, when it first needs them, and a run that only
// handles PNG and JPEG never pays for them. Every other program (tests, tools, benchmarks) has
// the codecs linked in. Any thread; nothing here throws.
class ImageCodecs {
public:
    // Whether a codec recognises the file's contents.
    static bool haveReader(const std::string& path);
    // The image encoded in `bytes` (a row of bytes) with imdecode's `flags`; empty when it does not
    // decode. A JPEG with flags other than IMREAD_UNCHANGED comes grey for IMREAD_GRAYSCALE and BGR
    // otherwise, its EXIF orientation not applied.
    static cv::Mat decode(const cv::Mat& bytes, int flags);
    // Writes `image` in the format its path's extension names, with imwrite's `parameters`. A PNG
    // or JPEG file appears whole or not at all.
    static bool write(const std::string& path, const cv::Mat& image, const std::vector<int>& parameters = {});

    // What the module hands over: its functions.
    struct Functions {
        bool (*haveReader)(const std::string& path);
        bool (*decode)(const cv::Mat& bytes, int flags, cv::Mat& image);
        bool (*write)(const std::string& path, const cv::Mat& image, const std::vector<int>& parameters);
    };
    static constexpr const char* moduleName = "KalvoImageCodecs.so";
    static constexpr const char* moduleEntry = "kalvoImageCodecs";
    using ModuleEntry = const Functions* (*)();
};

} // namespace platform
