// Feeds arbitrary bytes, as a downloaded file, to the check a companion video passes before it
// is kept. Any verdict is fine; a crash, a sanitizer report, running out of memory, or a frame
// accepted beyond the bound is not.
#include "KalvoCompanion/catalog/CompanionVideoCheck.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// One file per fuzzing process, rewritten for every input: the check reads files only.
const std::string& inputPath()
{
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder && *folder ? folder : "/tmp") + "/fuzz_catalog_video_validation-XXXXXX";
        const int descriptor = ::mkstemp(name.data());
        if (descriptor < 0)
            std::abort();
        ::close(descriptor);
        std::atexit([] { ::unlink(inputPath().c_str()); });
        return name;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The decoders complain about every broken input; that is the expected outcome here.
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(inputPath().c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
    const auto result = platform::VideoFileValidator::validate(
        QString::fromStdString(inputPath()), kalvo::companionVideoCheckOptions());
    if (result) {
        const QSize size = result.value().frameSize;
        const QSize bound = kalvo::maximumCompanionVideoFrameSize;
        if (size.isEmpty() || std::max(size.width(), size.height()) > std::max(bound.width(), bound.height())
            || std::min(size.width(), size.height()) > std::min(bound.width(), bound.height())
            || result.value().frameCount <= 0)
            std::abort();
    }
    return 0;
}
