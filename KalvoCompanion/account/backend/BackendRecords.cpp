/*
 * Turns the backend's JSON replies into records. The from_json overloads are found by
 * nlohmann::json through the record type, and a missing required member raises a DecodingError.
 * Replies with a success flag are tested for it before other members are read. Companion records
 * take a second step: makeMentorInfo() turns the parsed fields into a catalog entry, and the page
 * decoder runs it on each record.
 */
#include "BackendRecords.h"

#include "platform/core/Json.h"

#include <QLocale>

#include <cmath>

namespace kalvo {

namespace pj = platform::json;
using platform::DecodingError;

// The parameter has been moved from by the time m_what is set, hence this->error. That relies on
// error being declared before m_what in the class.
RequestError::RequestError(bool success, QString error)
    : success(success)
    , error(std::move(error))
    , m_what(this->error.toStdString())
{
}

RequestError RequestError::decode(const nlohmann::json& j)
{
    const bool success = pj::required<bool>(j, "success");
    return RequestError(success, pj::required<QString>(j, "error"));
}

std::optional<QDateTime> decodeFlexibleDate(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    double x;
    if (it->is_number()) {
        x = it->get<double>();
    } else if (it->is_string()) {
        // The C locale makes the decimal point a dot whatever the user's settings are.
        const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
        bool ok = false;
        x = QLocale::c().toDouble(text, &ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // NaN would pass both range checks below, as its comparisons are false, and then reach the
    // integer conversion.
    if (!std::isfinite(x))
        return std::nullopt;
    // The size of the number tells its unit: 1700000000 is read as seconds, 1.7e12 as
    // milliseconds, 1.7e15 as microseconds and 1.7e18 as nanoseconds, all giving the same date.
    // Negative values switch to milliseconds earlier, at -3e10, while +3e10 is still seconds. The
    // divided forms are floored to whole seconds.
    const double magnitude = std::fabs(x);
    double seconds;
    if (magnitude >= 1e16)
        seconds = std::floor(x / 1e9);
    else if (magnitude >= 1e14)
        seconds = std::floor(x / 1e6);
    else if (x <= -3e10 || magnitude >= 1e11)
        seconds = std::floor(x / 1000.0);
    else
        seconds = x;
    // A value such as -1e10 is still taken as seconds above and is dropped here as too early.
    if (seconds < -6857222400.0)
        return std::nullopt;
    // Beyond what a date can hold (QDateTime's range is far wider than any real account).
    if (seconds > 1e14)
        return std::nullopt;
    // Plain seconds keep their fraction down to the millisecond, so 1.2345 becomes 1234 ms. The
    // limits above keep the product within 1e17, which fits a qint64.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(seconds * 1000.0)), Qt::UTC);
}

void from_json(const nlohmann::json& j, UserInfo& user)
{
    // Tested first, so that a refusal is not reported as missing data.
    if (!pj::required<bool>(j, "success"))
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Server didn't return success in response");
    const auto it = j.find("data");
    if (it == j.end())
        throw DecodingError(DecodingError::Kind::keyNotFound, "No value associated with key \"data\".", { "data" });
    if (!it->is_object())
        throw DecodingError(
            DecodingError::Kind::typeMismatch, "Expected to decode Dictionary but found another type.", { "data" });
    const auto& data = *it;
    try {
        user.id = pj::required<QString>(data, "id");
        user.firstName = pj::optional<QString>(data, "firstName");
        user.lastName = pj::optional<QString>(data, "lastName");
        user.email = pj::optional<QString>(data, "email");
        user.accountCreatedAt = decodeFlexibleDate(data, "accountCreatedAt");
        user.mentorId = pj::optional<QString>(data, "mentorId");
        user.mentorSlug = pj::optional<QString>(data, "mentorSlug");
    } catch (const DecodingError& error) {
        // Adds the outer key to the error's path, so that a missing id is reported as lying under
        // data.
        throw error.prefixed("data");
    }
}

// Only the two names are required. A record without one of them throws, which also fails the page
// it is in, whereas a missing id is accepted here and dealt with by makeMentorInfo().
void from_json(const nlohmann::json& j, MentorV1ParsingData& record)
{
    record.mentorId = pj::optional<QString>(j, "mentorId");
    record.firstName = pj::required<QString>(j, "firstName");
    record.lastName = pj::required<QString>(j, "lastName");
    record.gender = pj::optional<QString>(j, "gender");
    record.race = pj::optional<QString>(j, "race");
    record.jobTitle = pj::optional<QString>(j, "jobTitle");
    record.industry = pj::optional<QString>(j, "industry");
    record.location = pj::optional<QString>(j, "location");
    record.company = pj::optional<QString>(j, "company");
    record.department = pj::optional<QString>(j, "department");
    record.headline = pj::optional<QString>(j, "headline");
    record.previewUrl = pj::optional<QUrl>(j, "previewUrl");
    record.videoLoopUrl = pj::optional<QUrl>(j, "videoLoopUrl");
    record.isFeatured = pj::optional<bool>(j, "isFeatured").value_or(false);
    record.avatarID = pj::optional<QString>(j, "avatarId");
    record.userId = pj::optional<QString>(j, "userId");
    record.slug = pj::optional<QString>(j, "slug");
    record.avatarInfo = pj::optional<MentorModelParameters>(j, "avatar");
}

// The record's own id wins over the fallback. The entry is marked as not bundled, and the avatar
// parameters go to MentorInfo rather than into Mentor.
MentorInfoRef makeMentorInfo(const MentorV1ParsingData& v1, const std::optional<QString>& fallbackID)
{
    const auto id = v1.mentorId ? v1.mentorId : fallbackID;
    if (!id)
        return nullptr;
    Mentor mentor;
    mentor.mentorId = *id;
    mentor.firstName = v1.firstName;
    mentor.lastName = v1.lastName;
    mentor.gender = v1.gender;
    mentor.race = v1.race;
    mentor.jobTitle = v1.jobTitle;
    mentor.industry = v1.industry;
    mentor.location = v1.location;
    mentor.company = v1.company;
    mentor.department = v1.department;
    mentor.headline = v1.headline;
    mentor.previewUrl = v1.previewUrl;
    mentor.videoLoopUrl = v1.videoLoopUrl;
    mentor.isFeatured = v1.isFeatured;
    mentor.avatarID = v1.avatarID;
    mentor.userId = v1.userId;
    mentor.slug = v1.slug;
    mentor.isBundled = false;
    return std::make_shared<MentorInfo>(std::move(mentor), nullptr, std::nullopt, false, v1.avatarInfo);
}

void from_json(const nlohmann::json& j, MentorV1PaginationParsingData& page)
{
    page.pageIndex = platform::json::required<int64_t>(j, "page_index");
    page.totalPage = platform::json::required<int64_t>(j, "total_page");
    page.itemPerPage = platform::json::required<int64_t>(j, "item_per_page");
    page.totalItems = platform::json::required<int64_t>(j, "totalItems");
    // Decoding into a page that was used before must replace its items, not add to them.
    page.items.clear();
    // No fallback id is given, so records without one are skipped and items may be shorter than
    // the counts in the reply suggest.
    for (const auto& record : pj::required<std::vector<MentorV1ParsingData>>(j, "items")) {
        if (auto info = makeMentorInfo(record, std::nullopt))
            page.items.push_back(std::move(info));
    }
}

namespace {
// Called before other members are read, so a refused upload fails for that reason and not for a
// missing id or address.
void requireSuccess(const nlohmann::json& j)
{
    if (!pj::required<bool>(j, "success"))
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Success is false");
}
} // namespace

void from_json(const nlohmann::json& j, UploadFileInitializationResponse& response)
{
    requireSuccess(j);
    response.id = pj::required<QString>(j, "id");
    response.userId = pj::required<QString>(j, "userId");
    response.organizationId = pj::required<QString>(j, "organizationId");
    response.uploadUrl = pj::required<QUrl>(j, "uploadUrl");
}

void from_json(const nlohmann::json& j, FinalizeUploadResponse& response)
{
    requireSuccess(j);
    response.url = pj::required<QUrl>(j, "url");
}

// This reply is decoded without a success flag; the address alone decides.
void from_json(const nlohmann::json& j, FunctionSearchResult& result)
{
    result.widgetUrl = pj::required<QUrl>(j, "widgetUrl");
}

// The answer must be present in each line, even if empty. The two flags stay optional, so a reader
// can tell an absent flag from false.
void from_json(const nlohmann::json& j, ArtefactStreamResponse& line)
{
    line.mentorId = pj::optional<QString>(j, "mentor_id");
    line.status = pj::optional<QString>(j, "status");
    line.answer = pj::required<QString>(j, "answer");
    line.isChunk = pj::optional<bool>(j, "is_chunk");
    line.isComplete = pj::optional<bool>(j, "is_complete");
}

} // namespace kalvo
