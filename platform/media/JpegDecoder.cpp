#include "JpegDecoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

// libjpeg reports errors by longjmp back to the setjmp of the function that called it. The frames
// such a jump skips hold only plain C data, and whatever must survive it (the image, libjpeg's
// structures) lives in the frame that called that function, which the jump never leaves.

namespace platform::jpeg {

namespace {

constexpr uint8_t signature[] = { 0xFF, 0xD8, 0xFF };

bool isWithinBounds(uint64_t width, uint64_t height)
{
    return width > 0 && height > 0 && width <= uint64_t(maximumSide) && height <= uint64_t(maximumSide)
        && width * height <= uint64_t(maximumPixels);
}

struct Errors {
    jpeg_error_mgr manager; // first: libjpeg hands back its address
    std::jmp_buf jump;
    bool readingHeader = true;
};

[[noreturn]] void fail(j_common_ptr common)
{
    std::longjmp(reinterpret_cast<Errors*>(common->err)->jump, 1);
}

void printNothing(j_common_ptr) { }

// What libjpeg warns about while it reads the header (an unknown JFIF version, stray bytes
// between segments, an unknown Adobe transform) changes no sample. Past it a warning means
// samples made up for data that is not there or does not decode: a scan cut short, corrupt
// entropy data, a resync, a progression that breaks its own rules, a scan whose data is longer
// than its blocks. Harmless: scan parameters a sequential file should not have, and a few bytes
// between the last scan and the end marker, which come after every sample was decoded.
void judgeWarning(j_common_ptr common, int level)
{
    if (level >= 0)
        return; // tracing
    const jpeg_error_mgr& errors = *common->err;
    if (reinterpret_cast<Errors*>(common->err)->readingHeader || errors.msg_code == JWRN_NOT_SEQUENTIAL)
        return;
    if (errors.msg_code == JWRN_EXTRANEOUS_DATA && errors.msg_parm.i[1] == JPEG_EOI
        && errors.msg_parm.i[0] <= maximumStrayBytesBeforeEnd)
        return;
    fail(common);
}

// Bytes that run out suspend libjpeg, which ends the decoding: a truncated file gives nothing
// rather than rows made up for the missing data.
boolean noMoreBytes(j_decompress_ptr)
{
    return FALSE;
}

void skipBytes(j_decompress_ptr info, long count)
{
    jpeg_source_mgr& source = *info->src;
    const size_t skipped = std::min(source.bytes_in_buffer, size_t(std::max(count, 0L)));
    source.next_input_byte += skipped;
    source.bytes_in_buffer -= skipped;
}

void noSourceChange(j_decompress_ptr) { }

// Counts the coefficient blocks the scans visit, an iMCU row at a time, against the budget.
struct Progress {
    jpeg_progress_mgr manager; // first: libjpeg hands back its address
    int64_t budget = 0;
    int64_t visited = 0;
    int scan = -1;
    JDIMENSION row = 0;
};

void limitWork(j_common_ptr common)
{
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    auto* progress = reinterpret_cast<Progress*>(info->progress);
    if (info->input_scan_number > maximumScans)
        fail(common);
    if (info->input_scan_number == progress->scan && info->input_iMCU_row == progress->row)
        return;
    progress->scan = info->input_scan_number;
    progress->row = info->input_iMCU_row;
    for (int i = 0; i < info->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
        if (const jpeg_component_info* component = info->cur_comp_info[i])
            progress->visited += int64_t(component->width_in_blocks) * component->v_samp_factor;
    }
    if (progress->visited > progress->budget)
        fail(common);
}

struct Reading {
    jpeg_decompress_struct info {};
    Errors errors {};
    Progress progress {};
    jpeg_source_mgr source {};
    std::vector<uint8_t> cmykRow;
};

// Reading set up over `data`, libjpeg's structure created: after the setjmp, as creating it may
// fail.
void prepare(Reading& reading, const uint8_t* data, size_t size, bool readOrientation)
{
    reading.info.err = jpeg_std_error(&reading.errors.manager);
    reading.errors.manager.error_exit = fail;
    reading.errors.manager.output_message = printNothing;
    reading.errors.manager.emit_message = judgeWarning;
    jpeg_create_decompress(&reading.info);
    reading.progress.manager.progress_monitor = limitWork;
    reading.info.progress = &reading.progress.manager;
    reading.source.next_input_byte = data;
    reading.source.bytes_in_buffer = size;
    reading.source.init_source = noSourceChange;
    reading.source.fill_input_buffer = noMoreBytes;
    reading.source.skip_input_data = skipBytes;
    reading.source.resync_to_restart = jpeg_resync_to_restart;
    reading.source.term_source = noSourceChange;
    reading.info.src = &reading.source;
    if (readOrientation)
        jpeg_save_markers(&reading.info, JPEG_APP0 + 1, 0xFFFF);
}

class Exif {
public:
    Exif(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    // The orientation tag of the first image's directory; 1 when there is none that makes sense.
    int orientation() const
    {
        const bool little = m_size >= 8 && m_data[0] == 'I' && m_data[1] == 'I';
        const bool big = m_size >= 8 && m_data[0] == 'M' && m_data[1] == 'M';
        if ((!little && !big) || read16(2, little) != 42)
            return 1;
        const uint64_t directory = read32(4, little);
        if (directory + 2 > m_size)
            return 1;
        const unsigned entries = read16(directory, little);
        for (unsigned i = 0; i < entries; ++i) {
            const uint64_t entry = directory + 2 + uint64_t(i) * 12;
            if (entry + 12 > m_size)
                break;
            // Tag 0x0112, one SHORT.
            if (read16(entry, little) == 0x0112 && read16(entry + 2, little) == 3 && read32(entry + 4, little) == 1) {
                const unsigned value = read16(entry + 8, little);
                return value >= 1 && value <= 8 ? int(value) : 1;
            }
        }
        return 1;
    }

private:
    unsigned read16(uint64_t at, bool little) const
    {
        const uint8_t* p = m_data + at;
        return little ? unsigned(p[0] | p[1] << 8) : unsigned(p[0] << 8 | p[1]);
    }
    uint64_t read32(uint64_t at, bool little) const
    {
        const uint8_t* p = m_data + at;
        return little ? uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24
                      : uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | uint64_t(p[3]);
    }

    const uint8_t* m_data;
    size_t m_size;
};

int orientationOf(const jpeg_decompress_struct& info)
{
    static constexpr uint8_t exifName[] = { 'E', 'x', 'i', 'f', 0, 0 };
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= sizeof exifName
            && std::memcmp(marker->data, exifName, sizeof exifName) == 0)
            return Exif(marker->data + sizeof exifName, marker->data_length - sizeof exifName).orientation();
    }
    return 1;
}

// As OpenCV does: the samples of Adobe's inverted CMYK, weighted by black.
void cmykToBgr(const uint8_t* cmyk, uint8_t* out, int width, int channels)
{
    for (int x = 0; x < width; ++x, cmyk += 4, out += channels) {
        const int black = cmyk[3];
        out[0] = uint8_t(black - ((255 - cmyk[2]) * black >> 8));
        out[1] = uint8_t(black - ((255 - cmyk[1]) * black >> 8));
        out[2] = uint8_t(black - ((255 - cmyk[0]) * black >> 8));
        if (channels == 4)
            out[3] = 0xFF;
    }
}

// The smallest of 1/8 ... 8/8 of the size that still covers the one asked for.
unsigned scaleEighths(const jpeg_decompress_struct& info, const Request& request)
{
    if (request.coverWidth <= 0 || request.coverHeight <= 0)
        return 8;
    for (unsigned eighths = 1; eighths < 8; ++eighths) {
        if ((uint64_t(info.image_width) * eighths + 7) / 8 >= uint64_t(request.coverWidth)
            && (uint64_t(info.image_height) * eighths + 7) / 8 >= uint64_t(request.coverHeight))
            return eighths;
    }
    return 8;
}

bool readHeaderWithinBounds(Reading& reading)
{
    if (jpeg_read_header(&reading.info, TRUE) != JPEG_HEADER_OK)
        return false;
    reading.errors.readingHeader = false;
    return isWithinBounds(reading.info.image_width, reading.info.image_height);
}

bool run(Reading& reading, const uint8_t* data, size_t size, const Request& request, const Allocate& allocate,
    Decoded& decoded)
{
    if (setjmp(reading.errors.jump))
        return false;
    prepare(reading, data, size, request.readOrientation);
    if (!readHeaderWithinBounds(reading))
        return false;
    jpeg_decompress_struct& info = reading.info;
    // The saved markers go when the decoding finishes.
    decoded.header.orientation = request.readOrientation ? orientationOf(info) : 1;
    const bool bgrx = request.layout == Layout::bgrx;
    bool cmyk = false;
    int channels = 0;
    switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
        info.out_color_space = bgrx ? JCS_EXT_BGRX : JCS_GRAYSCALE;
        channels = bgrx ? 4 : 1;
        break;
    case JCS_YCbCr:
    case JCS_RGB:
        info.out_color_space = bgrx ? JCS_EXT_BGRX : JCS_EXT_BGR;
        channels = bgrx ? 4 : 3;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        info.out_color_space = JCS_CMYK;
        channels = bgrx ? 4 : 3;
        cmyk = true;
        break;
    default:
        return false;
    }
    info.scale_num = scaleEighths(info, request);
    info.scale_denom = 8;
    jpeg_calc_output_dimensions(&info);
    int64_t blocks = 0;
    for (int i = 0; i < info.num_components; ++i)
        blocks += int64_t(info.comp_info[i].width_in_blocks) * info.comp_info[i].height_in_blocks;
    reading.progress.budget = std::max(minimumVisitBudget, blocks * maximumVisitsPerBlock);

    // libjpeg's memory shares the bound with the image, and the copies the caller makes after with
    // the image. A progressive file keeps two bytes for every sample of every component until its
    // last scan, which a file of a few hundred KiB can ask for: beyond the limit, libjpeg fails
    // where it would otherwise allocate.
    const int64_t bound = decodingBound(size);
    const int64_t imageBytes
        = int64_t(info.output_width) * info.output_height * channels + (cmyk ? int64_t(info.output_width) * 4 : 0);
    if (imageBytes >= bound || imageBytes * std::max(request.copies, 1) > bound)
        return false;
    info.mem->max_memory_to_use = long(bound - imageBytes);
    if (!jpeg_start_decompress(&info) || info.output_components != (cmyk ? 4 : channels))
        return false;
    size_t bytesPerRow = 0;
    uint8_t* first = allocate(int(info.output_width), int(info.output_height), channels, bytesPerRow);
    if (!first || bytesPerRow < size_t(info.output_width) * channels)
        return false;
    if (cmyk)
        reading.cmykRow.resize(size_t(info.output_width) * 4);
    while (info.output_scanline < info.output_height) {
        uint8_t* row = first + bytesPerRow * info.output_scanline;
        JSAMPROW target = cmyk ? reading.cmykRow.data() : row;
        if (jpeg_read_scanlines(&info, &target, 1) != 1)
            return false;
        if (cmyk)
            cmykToBgr(reading.cmykRow.data(), row, int(info.output_width), channels);
    }
    // Read to the end marker: corrupt data after the last row is refused too.
    if (!jpeg_finish_decompress(&info))
        return false;
    decoded.header.width = int(info.image_width);
    decoded.header.height = int(info.image_height);
    decoded.width = int(info.output_width);
    decoded.height = int(info.output_height);
    decoded.channels = channels;
    return true;
}

bool runHeader(Reading& reading, const uint8_t* data, size_t size, bool readOrientation, Header& header)
{
    if (setjmp(reading.errors.jump))
        return false;
    prepare(reading, data, size, readOrientation);
    if (!readHeaderWithinBounds(reading))
        return false;
    header.width = int(reading.info.image_width);
    header.height = int(reading.info.image_height);
    header.orientation = readOrientation ? orientationOf(reading.info) : 1;
    return true;
}

// What `run` makes of a reading of `data`, with libjpeg's structure released however it ends.
template <class Made, class Run> std::optional<Made> readWith(const uint8_t* data, size_t size, Run run)
{
    if (!isJpeg(data, size))
        return std::nullopt;
    try {
        Reading reading;
        struct Release {
            jpeg_decompress_struct& info;
            ~Release() { jpeg_destroy_decompress(&info); }
        } release { reading.info };
        Made made;
        if (!run(reading, made))
            return std::nullopt;
        return made;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

int64_t decodingBound(size_t fileBytes)
{
    const int64_t earned
        = int64_t(std::min<uint64_t>(fileBytes, uint64_t(maximumLargeFileDecodingBytes))) * decodingBytesPerFileByte;
    return std::clamp(earned, maximumDecodingBytes, maximumLargeFileDecodingBytes);
}

bool isJpeg(const uint8_t* data, size_t size)
{
    return size >= sizeof signature && std::memcmp(data, signature, sizeof signature) == 0;
}

std::optional<Decoded> decode(const uint8_t* data, size_t size, const Request& request, const Allocate& allocate)
{
    return readWith<Decoded>(data, size,
        [&](Reading& reading, Decoded& decoded) { return run(reading, data, size, request, allocate, decoded); });
}

std::optional<Header> readHeader(const uint8_t* data, size_t size, bool readOrientation)
{
    return readWith<Header>(data, size,
        [&](Reading& reading, Header& header) { return runHeader(reading, data, size, readOrientation, header); });
}

} // namespace platform::jpeg
