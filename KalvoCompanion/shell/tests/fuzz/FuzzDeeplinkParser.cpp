// Any text handed to the program as a link: a parsed link never carries an id that could leave
// its path segment.
#include "KalvoCompanion/shell/DeeplinkParser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto parsed = kalvo::DeeplinkParser::parse(text);
    if (!parsed.ok())
        return 0;
    const auto& link = parsed.value();
    if (link.url != text || !link.query || link.query->isEmpty() || link.query->first().isEmpty())
        __builtin_trap();
    for (const auto& component : *link.query) {
        if (component == QLatin1String(".") || component == QLatin1String(".."))
            __builtin_trap();
        for (const char forbidden : { '/', '%', '?', '#', '\\', ' ', ':', '\n' }) {
            if (component.contains(QLatin1Char(forbidden)))
                __builtin_trap();
        }
    }
    return 0;
}
