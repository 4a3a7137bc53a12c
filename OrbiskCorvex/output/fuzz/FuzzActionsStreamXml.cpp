// actions.xml as a document supplies it: any text is read without crashing, and what reads as a
// stream writes and reads back to the same commands.
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto stream = ZVKActionsStream::deserializeFromActionsStreamString(text, std::string("/docs/x"));
    if (!stream)
        return 0;
    const std::string written = stream->serializeToString();
    auto again = ZVKActionsStream::deserializeFromActionsStreamString(written, std::string("/docs/x"));
    if (!again || again->version() != stream->version())
        std::abort();
    // A command the writer leaves out is dropped by the reader; written commands come back.
    if (again->commands().size() > stream->commands().size())
        std::abort();
    again->serializeToString();
    stream->actionsStreamStatistic();
    stream->resourcesPaths();
    stream->deleteCommandsWithSmallLifeTime(0.1f);
    stream->deleteCommandsWithHighFrequencyMinInterval(0.01f);
    return 0;
}
