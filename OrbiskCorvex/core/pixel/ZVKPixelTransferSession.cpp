/*
 * Converts a pixel buffer into a new one of the session's size and format. The destination is
 * created first, then the scaling mode decides which source rectangle fills which destination
 * rectangle, uncovered parts are blacked, and the pixels are converted, with scaling if the
 * rectangles differ in size. Attachments on the source supply the picture area and the Y'CbCr
 * matrix. Scratch planes and the scaler belong to the session and are reused between calls without
 * a lock, so one session must not run two transfers at once.
 */
#include "OrbiskCorvex/core/pixel/ZVKPixelTransferSession.h"

#include "OrbiskCorvex/core/pixel/PixelFormatConverter.h"
#include "OrbiskCorvex/core/pixel/PixelPlaneScaler.h"
#include "OrbiskCorvex/core/pixel/PixelPlanes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

const char kZVKPixelTransferSessionErrorDomain[] = "ZVKPixelTransferSessionErrorDomain";

namespace {

using pixeltransfer::PixelLayout;
using pixeltransfer::PixelPlanes;

// Status of a transfer the converter cannot do (the pixel transfer layer's "not supported").
constexpr std::int64_t kTransferNotSupported = -12905;
// Core Video statuses of buffers that cannot be made.
constexpr std::int32_t kInvalidArgument = -6661;
constexpr std::int32_t kAllocationFailed = -6662;
constexpr std::int32_t kInvalidPixelFormat = -6680;
constexpr std::int32_t kInvalidSize = -6681;

// A rectangle in pixels, with its origin at the top left of the frame.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Area&) const = default;
};

// Accepts an integer or a finite real. A missing key, another type, infinity or NaN all give no
// value, so callers need just one check.
std::optional<double> numberAttachment(const platform::PixelBuffer& buffer, const char* key)
{
    const auto found = buffer.attachments().find(key);
    if (found == buffer.attachments().end())
        return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&found->second))
        return double(*integer);
    if (const auto* real = std::get_if<double>(&found->second); real && std::isfinite(*real))
        return *real;
    return std::nullopt;
}

bool isYcbcr(std::uint32_t format)
{
    return PixelLayout::of(format).kind == PixelLayout::Kind::ycbcr;
}

// Y'CbCr regions start on even pixels, where their chroma samples start.
int even(int value)
{
    // Clears the lowest bit, which rounds down: 437 becomes 436 and 436 stays.
    return value & ~1;
}

// The source's picture area: its clean aperture, or the whole frame without one.
Area cleanApertureOf(const platform::PixelBuffer& source)
{
    const Area whole { 0, 0, source.width(), source.height() };
    const auto width = numberAttachment(source, kPixelBufferCleanApertureWidthKey);
    const auto height = numberAttachment(source, kPixelBufferCleanApertureHeightKey);
    // Both dimensions are needed and must be at least one pixel; a partial aperture counts as
    // none.
    if (!width || !height || *width < 1 || *height < 1)
        return whole;
    Area area;
    // An aperture larger than the frame is cut to the frame, so the clamps below never get an
    // upper bound under 0.
    area.width = int(std::min(std::lround(*width), long(source.width())));
    area.height = int(std::min(std::lround(*height), long(source.height())));
    const double offsetX = numberAttachment(source, kPixelBufferCleanApertureHorizontalOffsetKey).value_or(0);
    const double offsetY = numberAttachment(source, kPixelBufferCleanApertureVerticalOffsetKey).value_or(0);
    // Offsets move the aperture from the centre, not from the corner. A 1920x1088 frame with a
    // 1920x1080 aperture starts at row (1088 - 1080) / 2 = 4, and a vertical offset of -4 brings
    // it to row 0. Clamping keeps the rectangle inside the frame.
    const double left
        = std::clamp((source.width() - area.width) / 2.0 + offsetX, 0.0, double(source.width() - area.width));
    const double top
        = std::clamp((source.height() - area.height) / 2.0 + offsetY, 0.0, double(source.height() - area.height));
    area.x = int(std::lround(left));
    area.y = int(std::lround(top));
    return area;
}

// Anything but an exact 709 name, including no attachment at all, falls back to 601.
pixeltransfer::YCbCrMatrix matrixOf(const platform::PixelBuffer& source)
{
    const auto found = source.attachments().find(kPixelBufferYCbCrMatrixKey);
    if (found != source.attachments().end())
        if (const auto* name = std::get_if<std::string>(&found->second); name && *name == "ITU_R_709_2")
            return pixeltransfer::kMatrixITU_R_709_2;
    return pixeltransfer::kMatrixITU_R_601_4;
}

// Where the picture comes from and where it goes, by scaling mode.
void placeAreas(std::int64_t mode, const platform::PixelBuffer& source, const platform::PixelBuffer& destination,
    Area& from, Area& to)
{
    // Mode 0 stretches the whole frame over the destination, and mode 1 does the same with the
    // clean aperture. Modes 2 and 3 also start from the aperture but keep its proportions.
    from = mode == 0 ? Area { 0, 0, source.width(), source.height() } : cleanApertureOf(source);
    to = { 0, 0, destination.width(), destination.height() };
    const double fit = std::min(double(to.width) / from.width, double(to.height) / from.height);
    const double fill = std::max(double(to.width) / from.width, double(to.height) / from.height);
    // Shows the whole picture, with bars where the shapes differ. 1920x1080 into 640x640 has a fit
    // of 1/3, so the picture is 640x360 at row (640 - 360) / 2 = 140. The clamp keeps very thin
    // pictures at least one pixel wide or high.
    if (mode == 2) {
        const int width = std::clamp(int(std::lround(from.width * fit)), 1, to.width);
        const int height = std::clamp(int(std::lround(from.height * fit)), 1, to.height);
        to = { (to.width - width) / 2, (to.height - height) / 2, width, height };
        if (isYcbcr(destination.pixelFormat())) {
            // Picture and bars do not share chroma samples.
            to.x = even(to.x);
            to.y = even(to.y);
            // A side that spans the destination keeps its size, odd or not, as it has no bar next
            // to it. 1080x1920 into 1280x720 gives a width of 405 at 437, which becomes 404 at
            // 436.
            if (width < destination.width() && width > 1)
                to.width = even(width);
            if (height < destination.height() && height > 1)
                to.height = even(height);
        }
    } else if (mode == 3) {
        // Fills the destination and crops the source instead. 1920x1080 into 640x640 has a fill of
        // about 0.593, so 640 / 0.593 gives a 1080x1080 square, taken from column (1920 - 1080) /
        // 2 = 420.
        const int width = std::clamp(int(std::lround(to.width / fill)), 1, from.width);
        const int height = std::clamp(int(std::lround(to.height / fill)), 1, from.height);
        from = { from.x + (from.width - width) / 2, from.y + (from.height - height) / 2, width, height };
    }
    // Comes last because cropping can produce odd origins. Rounding down with the size unchanged
    // cannot push the rectangle past the right or bottom edge.
    if (isYcbcr(source.pixelFormat())) {
        from.x = even(from.x);
        from.y = even(from.y);
    }
}

} // namespace

ZVKPixelTransferSession::ZVKPixelTransferSession()
    : m_scaler(std::make_unique<pixeltransfer::PixelPlaneScaler>())
{
}

ZVKPixelTransferSession::~ZVKPixelTransferSession() = default;

std::shared_ptr<ZVKPixelTransferSession> ZVKPixelTransferSession::newWithDestinationFormat(
    std::shared_ptr<const ZVKFrameFormat> format, std::int64_t scalingMode)
{
    // The other methods use the format without a null check, so no session may exist without one.
    if (!format)
        return nullptr;
    std::shared_ptr<ZVKPixelTransferSession> session(new ZVKPixelTransferSession());
    session->m_format = std::move(format);
    // Modes outside 0 to 3 are treated as 0.
    session->m_scalingMode = scalingMode >= 0 && scalingMode <= 3 ? scalingMode : 0;
    return session;
}

ZVKErrorRef ZVKPixelTransferSession::errorWithCode(std::int64_t code, const std::string& detail)
{
    static const std::map<std::int64_t, std::string> texts { { 0, "Success" }, { 1, "Message Port Send Timeout" },
        { 2, "Message Port Receive Timeout" }, { 3, "Message Port Is Invalid" } };
    // Codes without a text, such as the transfer status, leave the detail alone as the message.
    auto it = texts.find(code);
    return std::make_shared<const ZVKError>(
        kZVKPixelTransferSessionErrorDomain, code, (it == texts.end() ? std::string() : it->second) + detail);
}

// Null also counts as needing conversion, so the caller gets the error from
// newPixelBufferWithPixelBuffer.
bool ZVKPixelTransferSession::isConversionRequiredForPixelBuffer(const platform::PixelBuffer* buffer) const
{
    return !buffer || buffer->width() != m_format->width() || buffer->height() != m_format->height()
        || buffer->pixelFormat() != m_format->pixelFormatType();
}

platform::Ref<platform::PixelBuffer> ZVKPixelTransferSession::newPixelBufferWithPixelBuffer(
    platform::PixelBuffer* source, ZVKErrorRef* error)
{
    // Gives each failure the same exit: the error is stored if the caller asked for one, and a
    // null reference is returned.
    auto fail = [&](std::int64_t code, const std::string& detail) {
        if (error)
            *error = errorWithCode(code, detail);
        return platform::Ref<platform::PixelBuffer>();
    };
    auto failTransfer
        = [&] { return fail(kTransferNotSupported, " (VideoToolbox Error: " + std::to_string(kTransferNotSupported)); };
    if (!source)
        return fail(1, " (CoreVideo Error: " + std::to_string(kInvalidArgument));
    const std::uint32_t format = m_format->pixelFormatType();
    // The working format has a layout of its own but is no buffer format, so it is ruled out by
    // name.
    const bool knownFormat = PixelLayout::of(format).kind != PixelLayout::Kind::unsupported
        && format != pixeltransfer::kPlanar422WorkingFormat;
    platform::Ref<platform::PixelBuffer> destination;
    if (knownFormat)
        destination = platform::PixelBuffer::create(m_format->width(), m_format->height(), format);
    if (!destination) {
        // Tests the causes in order: a bad format is reported even if the size is zero too, and
        // allocation is blamed only when both are fine.
        const int status = !knownFormat                         ? kInvalidPixelFormat
            : m_format->width() == 0 || m_format->height() == 0 ? kInvalidSize
                                                                : kAllocationFailed;
        return fail(2, " (CoreVideo Error: " + std::to_string(status));
    }
    if (PixelLayout::of(source->pixelFormat()).kind == PixelLayout::Kind::unsupported)
        return failTransfer();

    Area from, to;
    placeAreas(m_scalingMode, *source, *destination, from, to);
    const PixelPlanes sourcePlanes = PixelPlanes::region(*source, from.x, from.y, from.width, from.height);
    const PixelPlanes destinationPlanes = PixelPlanes::region(*destination, to.x, to.y, to.width, to.height);
    if (!sourcePlanes.isValid() || !destinationPlanes.isValid())
        return failTransfer();
    // Black goes over the whole buffer, so it has to be written before the picture. It is skipped
    // when the picture covers everything.
    if (!(to == Area { 0, 0, destination->width(), destination->height() }))
        pixeltransfer::fillBlack(PixelPlanes::whole(*destination));
    const pixeltransfer::YCbCrMatrix matrix = matrixOf(*source);
    if (!transfer(sourcePlanes, destinationPlanes, matrix))
        return failTransfer();
    // Records the matrix the pixels were written with, so that a later reader, this class
    // included, decodes them the same way.
    if (isYcbcr(format))
        destination->attachments().insert_or_assign(kPixelBufferYCbCrMatrixKey,
            std::string(matrix.kr == pixeltransfer::kMatrixITU_R_709_2.kr ? "ITU_R_709_2" : "ITU_R_601_4"));
    return destination;
}

bool ZVKPixelTransferSession::transfer(
    const PixelPlanes& source, const PixelPlanes& destination, const pixeltransfer::YCbCrMatrix& matrix)
{
    // Without a size change one conversion is enough and the scratch planes are not touched.
    if (source.width == destination.width && source.height == destination.height)
        return pixeltransfer::convertPixels(source, destination, matrix);
    // Scaled in the format of the smaller side, so that the conversion touches fewer pixels.
    const bool shrinking
        = std::int64_t(destination.width) * destination.height <= std::int64_t(source.width) * source.height;
    std::uint32_t working = shrinking ? source.format : destination.format;
    // If the scaler cannot work in the chosen format, planar 4:2:2 stands between, at the cost of
    // a conversion on each side that is not already in it.
    if (!pixeltransfer::PixelPlaneScaler::canScale(working))
        working = pixeltransfer::kPlanar422WorkingFormat;
    // Keeps the scratch planes while format and size stay the same, so a steady stream of frames
    // allocates only once. Old contents remain, which is fine as each use overwrites them.
    auto reuse = [&](std::unique_ptr<PixelPlanes>& planes, int width, int height) -> const PixelPlanes& {
        if (!planes || planes->format != working || planes->width != width || planes->height != height)
            planes = std::make_unique<PixelPlanes>(PixelPlanes::allocate(working, width, height));
        return *planes;
    };
    const PixelPlanes* scaleFrom = &source;
    if (source.format != working) {
        scaleFrom = &reuse(m_convertedSource, source.width, source.height);
        if (!pixeltransfer::convertPixels(source, *scaleFrom, matrix))
            return false;
    }
    // Scales straight into the destination when it has the working format, which saves the scratch
    // planes and the last conversion.
    const PixelPlanes* scaleTo
        = destination.format == working ? &destination : &reuse(m_scaled, destination.width, destination.height);
    if (!m_scaler->scale(*scaleFrom, *scaleTo))
        return false;
    return scaleTo == &destination || pixeltransfer::convertPixels(*scaleTo, destination, matrix);
}
