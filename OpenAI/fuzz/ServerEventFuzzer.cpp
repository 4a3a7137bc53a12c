// Feeds arbitrary bytes to the server-event reader: it must either produce an event or fail with
// a decoding error, and what it produces must survive being written and read again.
#include "OpenAI/ServerEvent.h"
#include "platform/core/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    OpenAI::ServerEvent event;
    try {
        event = OpenAI::ServerEvent::fromJson(bytes);
    } catch (const platform::DecodingError&) {
        return 0;
    }
    (void)event.id();
    (void)event.responseAudioEvent();
    // A value that was read writes back to JSON that reads as the same value.
    const nlohmann::json written = event.toJson();
    if (!(OpenAI::ServerEvent::fromJson(written) == event))
        std::abort();
    return 0;
}
