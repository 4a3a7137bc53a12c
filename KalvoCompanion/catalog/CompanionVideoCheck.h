#pragma once

#include "platform/media/VideoFileValidator.h"

#include <QSize>

namespace kalvo {

// The largest companion video frame, either way round: 4K in landscape or portrait. A frame
// beyond it is refused from the codec parameters, before a decoder allocates anything for it.
constexpr QSize maximumCompanionVideoFrameSize { 4096, 4096 };

// What a companion video must pass before it is kept or reused: an MP4/QuickTime, Matroska or
// WebM file whose first video track (H.264, HEVC, VP8, VP9, AV1 or MPEG-4) decodes whole, within
// the frame bound, to the length its container declares.
platform::VideoFileValidator::Options companionVideoCheckOptions();

} // namespace kalvo
