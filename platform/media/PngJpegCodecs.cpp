/*
 * Reads and writes PNG and JPEG directly through libpng and the JPEG library, with cv::Mat as the
 * image type. Decoding picks a codec by the leading bytes, writing by the file extension. Both
 * keep "not handled" apart from "failed", so a caller can tell an input this code declines from
 * one that is broken. Writing goes to a temporary file beside the target, which is renamed over it
 * only once encoding and closing have succeeded. Exceptions are turned into failure results at the
 * public functions.
 */
#include "PngJpegCodecs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

// Both libraries report errors by longjmp back to a setjmp of ours. The frames such a jump skips
// hold only plain C data, and whatever must survive it (the image, the libraries' structures)
// lives in the frame that called the function holding the setjmp, which the jump never leaves.

namespace platform::pngjpeg {

namespace {

constexpr uint8_t pngSignature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };

template <size_t length> bool startsWith(const uint8_t* data, size_t size, const uint8_t (&signature)[length])
{
    // The size test comes first, so memcmp never reads past a short input.
    return size >= length && std::memcmp(data, signature, length) == 0;
}

// The 64-bit parameters hold the product of any two 32-bit sides without wrapping.
bool isWithinBounds(uint64_t width, uint64_t height)
{
    return width > 0 && height > 0 && width <= uint64_t(maximumSide) && height <= uint64_t(maximumSide)
        && width * height <= uint64_t(maximumPixels);
}

// In decode, `failed` becomes an empty Mat and `notHandled` becomes no value at all.
enum class Decoded { image, failed, notHandled };

// PNG

[[noreturn]] void pngError(png_structp png, png_const_charp)
{
    // libpng requires its error function not to return; the jump lands in the setjmp of readPng or
    // encodePng.
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) { }

struct PngInput {
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
};

void readPngBytes(png_structp png, png_bytep out, size_t count)
{
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    // Compared by subtraction because offset never exceeds size, whereas offset + count might
    // wrap. With size 100 and offset 96, a request for 8 bytes exceeds the 4 left, and png_error
    // does not come back.
    if (count > input->size - input->offset)
        png_error(png, "truncated");
    std::memcpy(out, input->data + input->offset, count);
    input->offset += count;
}

struct PngReading {
    PngInput input;
    cv::Mat image;
    std::vector<png_bytep> rows;
};

// The transforms OpenCV asks of libpng: a palette becomes colours, a transparent colour alpha
// (except in grey, where it is ignored), grey of fewer than 8 bits is scaled up, grey with alpha
// becomes BGRA, and no gamma.
Decoded readPng(png_structp png, png_infop info, PngReading& reading)
{
    if (setjmp(png_jmpbuf(png)))
        return Decoded::failed;
    png_set_read_fn(png, &reading.input, readPngBytes);
    // Lets libpng refuse an oversized side while it parses the header; isWithinBounds later adds
    // the limit on total pixels.
    png_set_user_limits(png, maximumSide, maximumSide);
    png_read_info(png, info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    // 16-bit images are declined, not failed, so decode returns no value for them.
    if (depth > 8)
        return Decoded::notHandled;
    if (!isWithinBounds(width, height))
        return Decoded::failed;
    // A palette image has the colour bit set in its type and so counts as not grey, even if all
    // its entries are grey.
    const bool grey = (colour & PNG_COLOR_MASK_COLOR) == 0;
    const bool transparentColour = !grey && png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || transparentColour;
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (grey && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (transparentColour)
        png_set_tRNS_to_alpha(png);
    if (grey && alpha)
        png_set_gray_to_rgb(png);
    if (!grey || alpha)
        png_set_bgr(png);
    // Has to precede the update below; it lets png_read_image make all the passes of an interlaced
    // file.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Plain grey gives 1, a palette without transparency 3, and a palette with it or grey with
    // alpha 4.
    const int channels = alpha ? 4 : grey ? 1 : 3;
    // After the update libpng reports the layout its transforms will produce. It must equal the
    // Mat's, or the row writes would not fit the memory allocated next.
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != channels)
        return Decoded::failed;
    reading.image.create(int(height), int(width), CV_8UC(channels));
    reading.rows.resize(height);
    for (png_uint_32 row = 0; row < height; ++row)
        reading.rows[row] = reading.image.ptr(int(row));
    png_read_image(png, reading.rows.data());
    // Reads the chunks after the pixels; an error there still jumps back and fails the whole
    // image.
    png_read_end(png, nullptr);
    return Decoded::image;
}

Decoded decodePng(const uint8_t* data, size_t size, cv::Mat& image)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Released however this returns (making the image or its rows may throw).
    struct Release {
        png_structp& png;
        png_infop& info;
        ~Release()
        {
            if (png)
                png_destroy_read_struct(&png, &info, nullptr);
        }
    } release { png, info };
    if (!info)
        return Decoded::failed;
    PngReading reading;
    reading.input = { data, size };
    const Decoded decoded = readPng(png, info, reading);
    // Handed over only on success; a partly filled image stays in `reading` and is dropped with
    // it.
    if (decoded == Decoded::image)
        image = std::move(reading.image);
    return decoded;
}

bool encodePng(png_structp png, png_infop info, std::FILE* file, const cv::Mat& image, int level)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    // OpenCV's choices: without a level, fast (level 1, the Sub filter, run-length matches);
    // with one, zlib's default strategy and libpng's filter choice.
    if (level < 0) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_set_compression_level(png, Z_BEST_SPEED);
        png_set_compression_strategy(png, Z_RLE);
    } else {
        png_set_compression_level(png, level);
        png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    }
    const int channels = image.channels();
    const int colour = channels == 1 ? PNG_COLOR_TYPE_GRAY
        : channels == 3              ? PNG_COLOR_TYPE_RGB
                                     : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, png_uint_32(image.cols), png_uint_32(image.rows), 8, colour, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // Mat rows hold B, G, R, while PNG stores R, G, B; libpng swaps them as it writes. A single
    // channel has nothing to swap.
    if (channels > 1)
        png_set_bgr(png);
    for (int row = 0; row < image.rows; ++row)
        png_write_row(png, image.ptr(row));
    png_write_end(png, info);
    return true;
}

bool writePng(std::FILE* file, const cv::Mat& image, int level)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // `info` is null when either structure could not be made, and then encoding is skipped.
    const bool written = info && encodePng(png, info, file, image, level);
    if (png)
        png_destroy_write_struct(&png, &info);
    return written;
}

// JPEG

struct JpegErrors {
    jpeg_error_mgr manager; // first: libjpeg hands back its address
    std::jmp_buf jump;
};

[[noreturn]] void jpegError(j_common_ptr common)
{
    // libjpeg expects error_exit not to return. The jump lands in encodeJpeg, which then returns
    // false.
    std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
}

// Nothing is printed.
void jpegMessage(j_common_ptr) { }

void installErrors(JpegErrors& errors, jpeg_error_mgr*& handler)
{
    // Fills the whole manager with defaults, so the two overrides must come after it.
    handler = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegError;
    errors.manager.output_message = jpegMessage;
}

Decoded decodeJpeg(const uint8_t* data, size_t size, cv::Mat& image)
{
    // As OpenCV reads them: libjpeg's default decoding (integer DCT, smooth chroma upsampling), and
    // no EXIF orientation.
    const auto decoded = jpeg::decode(data, size, {}, [&](int width, int height, int channels, size_t& bytesPerRow) {
        image.create(height, width, CV_8UC(channels));
        bytesPerRow = image.step[0];
        return image.data;
    });
    // The callback may have allocated the image before the failure, so it is emptied again.
    if (!decoded)
        image.release();
    return decoded ? Decoded::image : Decoded::failed;
}

struct JpegWriting {
    // Zeroed, so that jpeg_destroy_compress finds no memory manager and does nothing if creation
    // failed early.
    jpeg_compress_struct info {};
    JpegErrors errors {};
};

bool encodeJpeg(JpegWriting& writing, std::FILE* file, const cv::Mat& image, int quality)
{
    if (setjmp(writing.errors.jump))
        return false;
    jpeg_create_compress(&writing.info);
    jpeg_stdio_dest(&writing.info, file);
    writing.info.image_width = JDIMENSION(image.cols);
    writing.info.image_height = JDIMENSION(image.rows);
    writing.info.input_components = image.channels();
    // The extended colour space takes B, G, R rows as they are. It must be set before
    // jpeg_set_defaults, which derives its settings from it.
    writing.info.in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(&writing.info);
    jpeg_set_quality(&writing.info, quality, TRUE);
    jpeg_start_compress(&writing.info, TRUE);
    for (int row = 0; row < image.rows; ++row) {
        JSAMPROW samples = const_cast<uint8_t*>(image.ptr(row));
        jpeg_write_scanlines(&writing.info, &samples, 1);
    }
    jpeg_finish_compress(&writing.info);
    return true;
}

bool writeJpeg(std::FILE* file, const cv::Mat& image, int quality)
{
    JpegWriting writing;
    // Installed before encoding starts, because jpeg_create_compress can itself report an error
    // and needs the handler by then.
    installErrors(writing.errors, writing.info.err);
    const bool written = encodeJpeg(writing, file, image, quality);
    jpeg_destroy_compress(&writing.info);
    return written;
}

// Files

enum class Format { other, png, jpeg };

Format formatOfPath(const std::string& path)
{
    const size_t dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a folder: "a.b/photo" has no extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return Format::other;
    std::string extension = path.substr(dot + 1);
    // Goes through unsigned char because tolower is undefined for negative values; "x.JPG" counts
    // as JPEG.
    std::transform(
        extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == "png")
        return Format::png;
    if (extension == "jpg" || extension == "jpeg")
        return Format::jpeg;
    return Format::other;
}

// A new hidden file beside `path`, with the mode a plain open would give it; -1 when it cannot
// be made.
int createBeside(const std::string& path, std::string& temporary)
{
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash, and stays empty for a bare name. Being in the same folder keeps
    // the later rename within one file system.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Needs 18 bytes: a dot, two groups of 8 hex digits and the terminator. "out/a.png"
        // becomes "out/.a.png." plus 16 digits.
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x", random(), random());
        temporary = folder + '.' + name + suffix;
        // O_EXCL refuses a name that already exists. Only that case tries another name; other
        // errors, such as a missing folder, end the loop at once.
        const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

WriteOutcome writeFile(const std::string& path, const cv::Mat& image, const std::vector<int>& parameters)
{
    const Format format = formatOfPath(path);
    // Parameters come as id and value pairs, so an odd count is declined.
    if (format == Format::other || parameters.size() % 2 != 0)
        return WriteOutcome::notHandled;
    // Negative means that no level was given, which encodePng treats differently from every level
    // between 0 and 9.
    int pngLevel = -1;
    int jpegQuality = 95;
    for (size_t i = 0; i < parameters.size(); i += 2) {
        // Values are clamped (a level of 12 becomes 9) and a repeated id takes its last value. An
        // id that is unknown or meant for the other format declines the write instead of being
        // ignored.
        if (format == Format::png && parameters[i] == cv::IMWRITE_PNG_COMPRESSION)
            pngLevel = std::clamp(parameters[i + 1], 0, 9);
        else if (format == Format::jpeg && parameters[i] == cv::IMWRITE_JPEG_QUALITY)
            jpegQuality = std::clamp(parameters[i + 1], 0, 100);
        else
            return WriteOutcome::notHandled;
    }
    if (image.empty())
        return WriteOutcome::failed;
    const int channels = image.channels();
    if (image.dims != 2 || image.depth() != CV_8U
        || !(channels == 1 || channels == 3 || (channels == 4 && format == Format::png)))
        return WriteOutcome::notHandled;

    // Nothing throws once the file exists.
    std::string temporary;
    const int descriptor = createBeside(path, temporary);
    if (descriptor < 0)
        return WriteOutcome::failed;
    std::FILE* file = ::fdopen(descriptor, "wb");
    if (!file) {
        ::close(descriptor);
        ::unlink(temporary.c_str());
        return WriteOutcome::failed;
    }
    const bool encoded = format == Format::png ? writePng(file, image, pngLevel) : writeJpeg(file, image, jpegQuality);
    // Buffered bytes are flushed here, so a full disk may show up only now; the result counts as
    // much as the encoder's.
    const bool closed = std::fclose(file) == 0;
    // The rename replaces the target in one step, so until then an existing file at `path` is
    // untouched. On any failure the temporary file is removed instead.
    if (encoded && closed && std::rename(temporary.c_str(), path.c_str()) == 0)
        return WriteOutcome::written;
    ::unlink(temporary.c_str());
    return WriteOutcome::failed;
}

} // namespace

bool isPngOrJpeg(const uint8_t* data, size_t size)
{
    return startsWith(data, size, pngSignature) || jpeg::isJpeg(data, size);
}

std::optional<cv::Mat> decode(const uint8_t* data, size_t size)
{
    try {
        cv::Mat image;
        // Stays so when neither signature matches, which gives no value.
        Decoded decoded = Decoded::notHandled;
        if (startsWith(data, size, pngSignature))
            decoded = decodePng(data, size, image);
        else if (jpeg::isJpeg(data, size))
            decoded = decodeJpeg(data, size, image);
        if (decoded == Decoded::notHandled)
            return std::nullopt;
        return decoded == Decoded::image ? image : cv::Mat();
    } catch (...) {
        // An exception, such as a failed allocation, counts as an image that could not be decoded.
        return cv::Mat();
    }
}

WriteOutcome write(const std::string& path, const cv::Mat& image, const std::vector<int>& parameters)
{
    try {
        return writeFile(path, image, parameters);
    } catch (...) {
        return WriteOutcome::failed;
    }
}

} // namespace platform::pngjpeg
