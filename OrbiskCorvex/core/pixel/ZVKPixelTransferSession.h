#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/pixel/ZVKFrameFormat.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "platform/core/PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pixeltransfer {
class PixelPlaneScaler;
struct PixelPlanes;
struct YCbCrMatrix;
} // namespace pixeltransfer

ZVK_EXPORT extern const char kZVKPixelTransferSessionErrorDomain[]; // "ZVKPixelTransferSessionErrorDomain"

// Attachments of a source frame the session reads (CoreVideo's names). The clean aperture is
// the picture area in pixels, its centre offset from the frame's centre; the matrix is
// "ITU_R_601_4" (assumed when absent) or "ITU_R_709_2". Y'CbCr frames the session makes carry
// the matrix they were made with.
inline constexpr char kPixelBufferCleanApertureWidthKey[] = "CVCleanApertureWidth";
inline constexpr char kPixelBufferCleanApertureHeightKey[] = "CVCleanApertureHeight";
inline constexpr char kPixelBufferCleanApertureHorizontalOffsetKey[] = "CVCleanApertureHorizontalOffset";
inline constexpr char kPixelBufferCleanApertureVerticalOffsetKey[] = "CVCleanApertureVerticalOffset";
inline constexpr char kPixelBufferYCbCrMatrixKey[] = "CVImageBufferYCbCrMatrix";

// Scales and converts frames into one destination format, between any two of the packed 32-bit
// RGB orders, '420v', '420f', 'y420', '2vuy' and 'L008' (full-range luma). Scaling modes: 0 stretches the whole source
// over the whole destination; 1 stretches the source's clean aperture; 2 fits the clean
// aperture inside, keeping its aspect, with black around it; 3 fills the destination keeping the
// aspect, trimming what sticks out; anything else is 0. One thread at a time.
class ZVK_EXPORT ZVKPixelTransferSession {
public:
    static std::shared_ptr<ZVKPixelTransferSession> newWithDestinationFormat(
        std::shared_ptr<const ZVKFrameFormat> format, std::int64_t scalingMode);
    ~ZVKPixelTransferSession();

    platform::Ref<platform::PixelBuffer> newPixelBufferWithPixelBuffer(
        platform::PixelBuffer* source, ZVKErrorRef* error);
    platform::Ref<platform::PixelBuffer> newPixelBufferWithPixelBuffer(platform::PixelBuffer* source)
    {
        return newPixelBufferWithPixelBuffer(source, nullptr);
    }
    bool isConversionRequiredForPixelBuffer(const platform::PixelBuffer* buffer) const;

    const std::shared_ptr<const ZVKFrameFormat>& format() const { return m_format; }
    std::int64_t scalingMode() const { return m_scalingMode; }

    static ZVKErrorRef errorWithCode(std::int64_t code, const std::string& detail);

private:
    ZVKPixelTransferSession();
    bool transfer(const pixeltransfer::PixelPlanes& source, const pixeltransfer::PixelPlanes& destination,
        const pixeltransfer::YCbCrMatrix& matrix);

    std::shared_ptr<const ZVKFrameFormat> m_format;
    std::int64_t m_scalingMode = 0;
    std::unique_ptr<pixeltransfer::PixelPlaneScaler> m_scaler;
    // Working frames of the scaling path, kept while the sizes stay.
    std::unique_ptr<pixeltransfer::PixelPlanes> m_convertedSource;
    std::unique_ptr<pixeltransfer::PixelPlanes> m_scaled;
};
