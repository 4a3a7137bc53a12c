#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/xml/ZVKXMLDictionaryReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Any text as an info file: what reads names only files inside the folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto info
        = ZVKXMLDictionaryReader::dictionaryWithXMLString(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!info)
        return 0;
    if (const auto orbisk = ZVKOrbisk::createWithInfoDictionary(*info, "/document")) {
        if (orbisk->videoFilePath().rfind("/document/", 0) != 0)
            __builtin_trap();
        (void)orbisk->dictRepresentation();
    }
    return 0;
}
