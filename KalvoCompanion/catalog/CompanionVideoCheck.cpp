#include "CompanionVideoCheck.h"

namespace kalvo {

platform::VideoFileValidator::Options companionVideoCheckOptions()
{
    platform::VideoFileValidator::Options options;
    // Demuxers and decoders the companion videos come in; nothing else parses outside input.
    options.formatWhitelist = QStringLiteral("mov,mp4,matroska,webm");
    options.codecWhitelist = { QStringLiteral("h264"), QStringLiteral("hevc"), QStringLiteral("vp8"),
        QStringLiteral("vp9"), QStringLiteral("av1"), QStringLiteral("mpeg4") };
    options.maximumFrameSize = maximumCompanionVideoFrameSize;
    options.decodeThreads = 1;
    return options;
}

} // namespace kalvo
