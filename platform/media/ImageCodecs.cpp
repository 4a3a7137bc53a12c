/*
 * Decodes and writes images, taking PNG and JPEG through the in-house pngjpeg code and passing
 * other formats to a table of codec functions. That table comes either from an entry linked into
 * the program or from a module opened beside the executable, and it is fetched on the first call
 * that needs it. When it cannot be had, the calls report failure or return an empty image.
 */
#include "ImageCodecs.h"

#include "PngJpegCodecs.h"
#include "platform/core/Logger.h"

#include <QString>

#include <cstdio>
#include <filesystem>

#include <dlfcn.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Defined where the codecs are linked in (ImageCodecsModule.cpp); null in the program.
extern "C" const platform::ImageCodecs::Functions* kalvoImageCodecs() __attribute__((weak));

namespace platform {

namespace {

const ImageCodecs::Functions* loadCodecs()
{
    // Programs that link the codecs in have the entry themselves.
    ImageCodecs::ModuleEntry entry = kalvoImageCodecs;
    if (!entry) {
        // Only the module installed beside the executable, never one found on a search path.
        std::error_code error;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        const auto path = executable.parent_path() / ImageCodecs::moduleName;
        // A failed link read skips dlopen, and the log below then takes its text from the error
        // code instead of dlerror.
        void* module = error ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            Logger("ImageCodecs")
                .logError(QStringLiteral("The image codecs cannot be loaded: %1")
                              .arg(QString::fromLocal8Bit(error ? error.message().c_str() : dlerror())));
            return nullptr;
        }
        // Kept loaded for the rest of the run.
        entry = reinterpret_cast<ImageCodecs::ModuleEntry>(dlsym(module, ImageCodecs::moduleEntry));
    }
    const ImageCodecs::Functions* functions = entry ? entry() : nullptr;
    if (!functions)
        Logger("ImageCodecs").logError(QStringLiteral("The image codecs module has no entry point"));
    return functions;
}

const ImageCodecs::Functions* codecs()
{
    // Initialised once, even with several threads calling. A failed load is kept as null, so it is
    // neither retried nor logged again.
    static const ImageCodecs::Functions* const loaded = loadCodecs();
    return loaded;
}

} // namespace

bool ImageCodecs::haveReader(const std::string& path)
{
    uint8_t start[8];
    size_t length = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        // A file shorter than 8 bytes gives a smaller length, which goes along with the bytes so
        // that the rest of the array is not examined.
        length = std::fread(start, 1, sizeof start, file);
        std::fclose(file);
    } else {
        return false;
    }
    // PNG and JPEG are answered here without loading the module.
    if (pngjpeg::isPngOrJpeg(start, length))
        return true;
    const Functions* functions = codecs();
    return functions && functions->haveReader(path);
}

cv::Mat ImageCodecs::decode(const cv::Mat& bytes, int flags)
{
    // The bytes are read as one run from data, which holds only for a matrix without gaps between
    // its rows.
    if (bytes.depth() == CV_8U && bytes.isContinuous()) {
        const size_t size = bytes.total() * bytes.elemSize();
        if (flags == cv::IMREAD_UNCHANGED) {
            if (auto image = pngjpeg::decode(bytes.data, size))
                return *image;
        } else if (jpeg::isJpeg(bytes.data, size)) {
            // Never OpenCV's reader for a JPEG: it has no bound on scans or work.
            cv::Mat image = pngjpeg::decode(bytes.data, size).value_or(cv::Mat());
            if (image.empty() || flags < 0)
                return image;
            // The decoder's channel count may differ from what the flags ask for: a grey JPEG read
            // in colour gets three equal channels, and a colour one read as greyscale gets one.
            cv::Mat converted;
            if (flags == cv::IMREAD_GRAYSCALE && image.channels() == 3)
                cv::cvtColor(image, converted, cv::COLOR_BGR2GRAY);
            else if (flags != cv::IMREAD_GRAYSCALE && image.channels() == 1)
                cv::cvtColor(image, converted, cv::COLOR_GRAY2BGR);
            else
                return image;
            return converted;
        }
    }
    // Stays empty when the codecs are not available.
    cv::Mat image;
    if (const Functions* functions = codecs())
        functions->decode(bytes, flags, image);
    return image;
}

bool ImageCodecs::write(const std::string& path, const cv::Mat& image, const std::vector<int>& parameters)
{
    // Only notHandled goes on to the module; a write that was tried here and failed is reported as
    // failed, not tried again.
    if (const auto outcome = pngjpeg::write(path, image, parameters); outcome != pngjpeg::WriteOutcome::notHandled)
        return outcome == pngjpeg::WriteOutcome::written;
    const Functions* functions = codecs();
    return functions && functions->write(path, image, parameters);
}

} // namespace platform
