// JPEG files from outside within the reader's bounds: a file whose few hundred cheap scans each
// visit every block of a large image (as OpenCV and Qt read it, most of a minute) is refused
// after about the work of decoding a real progressive file of that size, its anchor.
#include "platform/media/JpegDecoder.h"
#include "testing/JpegFixtures.h"

#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int side = 8192;

// Decodes `file` as the program reads stills (one byte a grey pixel); false when refused.
bool decode(const std::vector<uint8_t>& file, std::vector<uint8_t>& pixels)
{
    return platform::jpeg::decode(file.data(), file.size(), {},
        [&](int width, int height, int channels, size_t& bytesPerRow) {
            bytesPerRow = size_t(width) * size_t(channels);
            pixels.resize(bytesPerRow * size_t(height));
            return pixels.data();
        })
        .has_value();
}

void run(benchmark::State& state, const std::vector<uint8_t>& file, bool refused)
{
    std::vector<uint8_t> pixels;
    for (auto _ : state) {
        if (decode(file, pixels) == refused) {
            state.SkipWithError(refused ? "the file was decoded" : "the file was refused");
            return;
        }
    }
    state.counters["file_KB"] = double(file.size()) / 1024;
}

void BM_ManyScanJpegRefused(benchmark::State& state)
{
    static const std::vector<uint8_t> file = testing_support::manyScanProgressiveJpeg(side, 480);
    run(state, file, true);
}
BENCHMARK(BM_ManyScanJpegRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

// A grey picture of the same size with smooth detail, in libjpeg's own progression.
void BM_ProgressiveJpegDecoded(benchmark::State& state)
{
    static const std::vector<uint8_t> file = [] {
        cv::Mat picture(side / 16, side / 16, CV_8UC1);
        cv::RNG(7).fill(picture, cv::RNG::UNIFORM, 0, 256);
        cv::resize(picture, picture, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
        std::vector<uint8_t> bytes;
        cv::imencode(".jpg", picture, bytes, { cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_QUALITY, 90 });
        return bytes;
    }();
    run(state, file, false);
}
BENCHMARK(BM_ProgressiveJpegDecoded)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
