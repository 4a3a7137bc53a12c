// Feeds arbitrary bytes to the image decoder, whose PNG and JPEG readers are all there is here
// (OpenCV's codecs are not linked in). An image must be of a type and size the readers promise,
// and the same bytes must give the same samples again (rows left unwritten would not). A JPEG is
// read a second way too, as Qt's images are: four bytes a pixel, scaled down, its orientation read.
#include "platform/media/ImageCodecs.h"
#include "platform/media/JpegDecoder.h"
#include "platform/media/PngJpegCodecs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void readAsQtDoes(const uint8_t* data, size_t size)
{
    platform::jpeg::Request request;
    request.layout = platform::jpeg::Layout::bgrx;
    request.coverWidth = 96;
    request.coverHeight = 64;
    request.readOrientation = true;
    std::vector<uint8_t> pixels;
    const auto decoded
        = platform::jpeg::decode(data, size, request, [&](int width, int height, int channels, size_t& bytesPerRow) {
              if (channels != 4)
                  std::abort();
              bytesPerRow = size_t(width) * 4;
              pixels.assign(bytesPerRow * size_t(height), 0);
              return pixels.data();
          });
    if (decoded
        && (decoded->width > decoded->header.width || decoded->height > decoded->header.height
            || decoded->header.orientation < 1 || decoded->header.orientation > 8))
        std::abort();
}

} // namespace

#include <opencv2/imgcodecs.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (platform::jpeg::isJpeg(data, size))
        readAsQtDoes(data, size);
    const cv::Mat bytes(1, int(size), CV_8U, const_cast<uint8_t*>(data));
    const cv::Mat image = platform::ImageCodecs::decode(bytes, cv::IMREAD_UNCHANGED);
    if (image.empty())
        return 0;
    if (image.type() != CV_8UC1 && image.type() != CV_8UC3 && image.type() != CV_8UC4)
        std::abort();
    if (image.cols > platform::pngjpeg::maximumSide || image.rows > platform::pngjpeg::maximumSide
        || int64_t(image.cols) * image.rows > platform::pngjpeg::maximumPixels)
        std::abort();
    const cv::Mat again = platform::ImageCodecs::decode(bytes, cv::IMREAD_UNCHANGED);
    if (again.size() != image.size() || again.type() != image.type() || cv::norm(image, again, cv::NORM_INF) != 0)
        std::abort();
    return 0;
}
