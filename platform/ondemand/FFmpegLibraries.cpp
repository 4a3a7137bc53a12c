#include "OnDemandLibraries.h"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
#include <libswresample/version_major.h>
#include <libswscale/version_major.h>
}

#define KALVO_FFMPEG_STRING_INNER(x) #x
#define KALVO_FFMPEG_STRING(x) KALVO_FFMPEG_STRING_INNER(x)
#define KALVO_FFMPEG_LIBRARY(file, version, major)                                                                     \
    {                                                                                                                  \
        file ".so." KALVO_FFMPEG_STRING(major), version "_" KALVO_FFMPEG_STRING(major)                                 \
    }

namespace {

// In the order they depend on one another.
enum { AVUTIL, SWRESAMPLE, SWSCALE, AVCODEC, AVFORMAT };

[[maybe_unused]] constexpr platform::OnDemandLibrary kalvo_ffmpeg_libraries[] = {
    KALVO_FFMPEG_LIBRARY("libavutil", "LIBAVUTIL", LIBAVUTIL_VERSION_MAJOR),
    KALVO_FFMPEG_LIBRARY("libswresample", "LIBSWRESAMPLE", LIBSWRESAMPLE_VERSION_MAJOR),
    KALVO_FFMPEG_LIBRARY("libswscale", "LIBSWSCALE", LIBSWSCALE_VERSION_MAJOR),
    KALVO_FFMPEG_LIBRARY("libavcodec", "LIBAVCODEC", LIBAVCODEC_VERSION_MAJOR),
    KALVO_FFMPEG_LIBRARY("libavformat", "LIBAVFORMAT", LIBAVFORMAT_VERSION_MAJOR),
};

} // namespace

#define KALVO_ON_DEMAND_SET ffmpeg
#define KALVO_ON_DEMAND_LIST "FFmpegFunctionList.h"
#include "OnDemandJumps.h"

void platform::loadFFmpegLibraries()
{
    KALVO_ON_DEMAND_LOAD();
}
