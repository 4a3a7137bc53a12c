#pragma once

#include <QString>

#include <optional>

namespace kalvo {

// The lip-sync model a cache serves; coded as its raw value.
enum class VideoProcessingMode { wav2lip, wav2lipHD };

inline QString rawValue(VideoProcessingMode mode)
{
    return mode == VideoProcessingMode::wav2lip ? QStringLiteral("wav2lip") : QStringLiteral("wav2lipHD");
}

inline std::optional<VideoProcessingMode> videoProcessingMode(const QString& raw)
{
    if (raw == QLatin1String("wav2lip"))
        return VideoProcessingMode::wav2lip;
    if (raw == QLatin1String("wav2lipHD"))
        return VideoProcessingMode::wav2lipHD;
    return std::nullopt;
}

// The model's folder inside a cache.
inline QString modelFolderName(VideoProcessingMode mode)
{
    return mode == VideoProcessingMode::wav2lip ? QStringLiteral("wav2lip") : QStringLiteral("wav2lip_hd");
}

} // namespace kalvo
