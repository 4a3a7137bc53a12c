/*
 * Feeds arbitrary bytes to the info reader and traps when the document built from them breaks a
 * rule. Text that does not parse, or that yields no document, ends the run early. What remains
 * must name files directly inside the base folder and hold numbers in range.
 */
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/xml/ZVKXMLDictionaryReader.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace {

// The prefix "/document/" has 10 characters, so the search from index 10 looks for a further
// slash: "/document/a.mp4" passes, "/document/a/b" does not.
bool inside(const std::string& path)
{
    return path.rfind("/document/", 0) == 0 && path.find('/', 10) == std::string::npos && path != "/document/.."
        && path != "/document/.";
}

} // namespace

// Any text as an info file: what reads names only files inside the folder, and its numbers are
// in range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto info
        = ZVKXMLDictionaryReader::dictionaryWithXMLString(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!info)
        return 0;
    const auto orbisk = ZVKOrbisk::createWithInfoDictionary(*info, "/document");
    if (!orbisk)
        return 0;
    if (!inside(orbisk->videoFilePath()) || !inside(orbisk->actionsStreamFilePath()))
        __builtin_trap();
    for (const auto& track : orbisk->tracksInfos()) {
        if (track->fileName() && !inside("/document/" + *track->fileName()))
            __builtin_trap();
        if (track->language() && !inside("/document/" + *track->language() + ".json"))
            __builtin_trap();
    }
    for (const std::int64_t side : { orbisk->width(), orbisk->height() }) {
        if (side != ZVKOrbisk::kNotFound && (side < 0 || side > std::numeric_limits<std::int32_t>::max()))
            __builtin_trap();
    }
    if (!orbisk->duration().isNumeric() || orbisk->duration().seconds() < 0)
        __builtin_trap();
    if (const auto& location = orbisk->location()) {
        // Written as a negated range so that NaN, which fails both comparisons, traps as well.
        if (!(std::fabs(location->latitude) <= 90 && std::fabs(location->longitude) <= 180))
            __builtin_trap();
    }
    (void)orbisk->dictRepresentation();
    return 0;
}
