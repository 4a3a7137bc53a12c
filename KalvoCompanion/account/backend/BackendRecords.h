#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/catalog/MentorModelParameters.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The companion backend's reply records (decode-only). The companion account manager names them
// as its own nested types.

namespace kalvo {

// The backend's refusal: {"success": false, "error": text}. Also the error value the requests
// fail with; its description is exactly the server's text.
class RequestError : public std::exception {
public:
    RequestError(bool success, QString error);
    bool success;
    QString error;
    QString description() const { return error; }
    const char* what() const noexcept override { return m_what.c_str(); }
    // Throws platform::DecodingError when the body is not this record.
    static RequestError decode(const nlohmann::json& j);

private:
    std::string m_what;
};

// The signed-in user; the reply wraps it as {"success": true, "data": {...}}.
struct UserInfo {
    enum class RoodCodingKeys { success, data };

    QString id;
    std::optional<QString> firstName;
    std::optional<QString> lastName;
    std::optional<QString> email;
    std::optional<QDateTime> accountCreatedAt;
    std::optional<QString> mentorId;
    std::optional<QString> mentorSlug;
};
void from_json(const nlohmann::json& j, UserInfo& user);

// A date member written as seconds, milliseconds, microseconds or nanoseconds since 1970 (a
// number or numeric text); anything else reads as absent. Never fails.
std::optional<QDateTime> decodeFlexibleDate(const nlohmann::json& object, const char* key);

// One companion as the backend's companion endpoints return it.
struct MentorV1ParsingData {
    std::optional<QString> mentorId;
    QString firstName;
    QString lastName;
    std::optional<QString> gender;
    std::optional<QString> race;
    std::optional<QString> jobTitle;
    std::optional<QString> industry;
    std::optional<QString> location;
    std::optional<QString> company;
    std::optional<QString> department;
    std::optional<QString> headline;
    std::optional<QUrl> previewUrl;
    std::optional<QUrl> videoLoopUrl;
    bool isFeatured = false;
    std::optional<QString> avatarID;
    std::optional<QString> userId;
    std::optional<QString> slug;
    std::optional<MentorModelParameters> avatarInfo;
};
void from_json(const nlohmann::json& j, MentorV1ParsingData& record);

// A new companion from a backend record; none when neither the record nor `fallbackID` has an id.
MentorInfoRef makeMentorInfo(const MentorV1ParsingData& v1, const std::optional<QString>& fallbackID);

// One page of companions; records without an id are dropped.
struct MentorV1PaginationParsingData {
    int64_t pageIndex = 0;
    int64_t totalPage = 0;
    int64_t itemPerPage = 0;
    int64_t totalItems = 0;
    MentorInfoList items;
};
void from_json(const nlohmann::json& j, MentorV1PaginationParsingData& page);

struct UploadFileInitializationResponse {
    QString id;
    QString userId;
    QString organizationId;
    QUrl uploadUrl;
};
void from_json(const nlohmann::json& j, UploadFileInitializationResponse& response);

struct FinalizeUploadResponse {
    QUrl url;
};
void from_json(const nlohmann::json& j, FinalizeUploadResponse& response);

struct FunctionSearchResult {
    QUrl widgetUrl;
};
void from_json(const nlohmann::json& j, FunctionSearchResult& result);

// One line of the artifact stream.
struct ArtefactStreamResponse {
    std::optional<QString> mentorId;
    std::optional<QString> status;
    QString answer;
    std::optional<bool> isChunk;
    std::optional<bool> isComplete;
};
void from_json(const nlohmann::json& j, ArtefactStreamResponse& line);

// An event of the artifact stream: a piece of the answer, or the whole answer at the end.
struct ArtifactResponse {
    enum class Kind { token, fullText };
    Kind kind;
    QString text;

    static ArtifactResponse token(QString text) { return { Kind::token, std::move(text) }; }
    static ArtifactResponse fullText(QString text) { return { Kind::fullText, std::move(text) }; }
    bool operator==(const ArtifactResponse&) const = default;
};

} // namespace kalvo
