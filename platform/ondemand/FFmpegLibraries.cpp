#include "OnDemandLibraries.h"

namespace {

// In the order they depend on one another. Their file names are read from the libraries at
// configure time.
enum { AVUTIL, SWRESAMPLE, SWSCALE, AVCODEC, AVFORMAT };

[[maybe_unused]] constexpr const char* kalvo_ffmpeg_libraries[] = {
    KALVO_SONAME_AVUTIL,
    KALVO_SONAME_SWRESAMPLE,
    KALVO_SONAME_SWSCALE,
    KALVO_SONAME_AVCODEC,
    KALVO_SONAME_AVFORMAT,
};

} // namespace

#define KALVO_ON_DEMAND_SET ffmpeg
#define KALVO_ON_DEMAND_LIST "FFmpegFunctionList.h"
#define KALVO_ON_DEMAND_LOADER loadFFmpegLibraries
#include "OnDemandJumps.h"
