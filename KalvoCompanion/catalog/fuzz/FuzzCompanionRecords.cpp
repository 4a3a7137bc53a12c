// Feeds arbitrary bytes to the companion record decoders (stored list, legacy record, model
// parameters, prompt details); any outcome but a crash or sanitizer report is fine.
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "platform/core/Json.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nlohmann::json j;
    try {
        j = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        auto list = kalvo::decodeMentorList(j);
        kalvo::sortByLastUsedTime(list);
        (void)platform::json::dump(kalvo::encodeMentorList(list));
    } catch (const std::exception&) {
    }
    try {
        if (j.is_array() && !j.empty())
            (void)kalvo::MentorInfo(kalvo::MentorInfo_Deprecated::fromJson(j[0]));
    } catch (const std::exception&) {
    }
    try {
        const auto parameters = platform::json::decode<kalvo::MentorModelParameters>(j);
        (void)parameters.downloadVideoURL();
        (void)parameters.openAIVoice();
    } catch (const std::exception&) {
    }
    try {
        (void)platform::json::decode<kalvo::PromptDetails>(j);
    } catch (const std::exception&) {
    }
    return 0;
}
