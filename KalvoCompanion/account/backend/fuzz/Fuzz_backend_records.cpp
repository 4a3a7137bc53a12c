// Arbitrary bytes through the companion backend's reply decoders and the product API's reply
// records; any outcome but a crash or a sanitizer report is fine.
#include "KalvoCompanion/account/backend/BackendRecords.h"
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "platform/core/Json.h"

#include <cstddef>
#include <cstdint>

namespace {
// Each call has its own handler, so a document that one record type rejects still reaches the next
// type.
template <class T> void tryDecode(const nlohmann::json& j)
{
    try {
        (void)platform::json::decode<T>(j);
    } catch (const std::exception&) {
    }
}
} // namespace

// Input that isn't JSON ends the run early; the rest goes to each decoder in turn. The closing
// decodeFlexibleDate call has no handler, so an exception from it would terminate the run and
// count as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nlohmann::json j;
    try {
        // The view carries the size because the input has no terminating zero.
        j = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    using namespace kalvo;
    tryDecode<UserInfo>(j);
    tryDecode<MentorV1PaginationParsingData>(j);
    tryDecode<std::vector<MentorV1ParsingData>>(j);
    tryDecode<UploadFileInitializationResponse>(j);
    tryDecode<FinalizeUploadResponse>(j);
    tryDecode<FunctionSearchResult>(j);
    tryDecode<KalvoAPIClient::NegotiateLiveWebSocketResponse>(j);
    tryDecode<KalvoAPIClient::NegotiateStatusWebSocketResponse>(j);
    tryDecode<KalvoAPIClient::FavoriteCompanionIdentifiersResponse>(j);
    tryDecode<std::vector<KalvoAPIClient::FavoriteCompanionWithIdentifiersResponse>>(j);
    try {
        (void)RequestError::decode(j);
    } catch (const std::exception&) {
    }
    try {
        (void)SocketTranscriptResponse::decode(j);
    } catch (const std::exception&) {
    }
    try {
        // The fallback id "f" lets a record without a mentorId still become a companion and reach
        // toJson.
        if (auto record = platform::json::decode<MentorV1ParsingData>(j);
            auto info = makeMentorInfo(record, QString("f")))
            (void)info->toJson();
    } catch (const std::exception&) {
    }
    (void)decodeFlexibleDate(j, "accountCreatedAt");
    return 0;
}
