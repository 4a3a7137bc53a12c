// Arbitrary JSON (including very deep nesting) through the free-form decoders.
#include "KalvoCompanion/account/backend/FreeFormJSON.h"
#include "platform/core/Json.h"

#include <cstddef>
#include <cstdint>

// decodeJSONObject runs without a handler, so an exception from it would end the run as a finding,
// while the array and optional-member decoders are allowed to reject their input by throwing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nlohmann::json j;
    try {
        j = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    (void)kalvo::decodeJSONObject(j);
    try {
        (void)kalvo::decodeJSONArray(j);
    } catch (const std::exception&) {
    }
    try {
        (void)kalvo::decodeOptionalJSONObject(j, "arguments");
    } catch (const std::exception&) {
    }
    return 0;
}
