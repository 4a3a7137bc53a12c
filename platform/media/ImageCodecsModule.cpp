// The module that carries OpenCV's image codecs (see ImageCodecs.h). Exceptions stay inside it.
#include "ImageCodecs.h"

#include <opencv2/imgcodecs.hpp>

namespace {

bool haveReader(const std::string& path)
{
    try {
        return cv::haveImageReader(path);
    } catch (...) {
        return false;
    }
}

bool decode(const cv::Mat& bytes, int flags, cv::Mat& image)
{
    try {
        image = cv::imdecode(bytes, flags);
    } catch (...) {
        // A throw skips the assignment above, so this clears what the caller's image held before.
        image = cv::Mat();
    }
    // imdecode also reports undecodable bytes by an empty image without throwing.
    return !image.empty();
}

bool write(const std::string& path, const cv::Mat& image, const std::vector<int>& parameters)
{
    try {
        return cv::imwrite(path, image, parameters);
    } catch (...) {
        return false;
    }
}

} // namespace

// C linkage keeps the symbol unmangled: it must stay equal to ImageCodecs::moduleEntry.
extern "C" __attribute__((visibility("default"))) const platform::ImageCodecs::Functions* kalvoImageCodecs()
{
    // Filled by position, in the order of the fields of Functions; static so that the returned
    // pointer outlives the call.
    static const platform::ImageCodecs::Functions functions { haveReader, decode, write };
    return &functions;
}
