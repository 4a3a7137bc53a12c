#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrack.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Any text as a text track and as a scene-changes file: whatever reads must write again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto track = ZVKTextTrack::deserializeFromString(nullptr, text))
        (void)track->serialize();
    const auto scenes = ZVKSceneChangesTrack::newWithInfo();
    scenes->readFromString(text, "/document");
    (void)scenes->serialize();
    return 0;
}
