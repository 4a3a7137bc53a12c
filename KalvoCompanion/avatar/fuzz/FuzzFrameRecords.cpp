// Feeds arbitrary bytes to the frame list and crop index decoders; a decoded list must encode
// and decode back to the same records with indexes in range, and every decoded crop must be
// plausible (finite, bounded, of a positive size).
#include "KalvoCompanion/avatar/FrameData.h"
#include "platform/core/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const auto frames = kalvo::decodeFrameList(bytes);
        const auto again = kalvo::decodeFrameList(kalvo::encodeFrameList(frames));
        if (again.size() != frames.size())
            std::abort();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i]->index < 0 || frames[i]->index > kalvo::maximumFrameIndex)
                std::abort();
            if (again[i]->index != frames[i]->index || again[i]->frameFileName != frames[i]->frameFileName
                || again[i]->hasValidWav2LipHDFrame != frames[i]->hasValidWav2LipHDFrame)
                std::abort();
            (void)frames[i]->displayFileURL(QStringLiteral("/cache"));
        }
    } catch (const std::exception&) {
    }
    if (const auto crops = kalvo::decodeCropIndex(bytes)) {
        for (const auto& crop : *crops) {
            if (!kalvo::isPlausibleCrop(crop))
                std::abort();
            if (kalvo::isCropInsideFrame(crop, QSizeF(1920, 1080))
                && (crop.right() > 1920 || crop.bottom() > 1080 || crop.x() < 0 || crop.y() < 0))
                std::abort();
        }
        try {
            (void)kalvo::encodeCropIndex(*crops);
        } catch (const platform::EncodingError&) {
            // An overflowing number read as infinity cannot be written back; that is refused.
        }
    }
    return 0;
}
