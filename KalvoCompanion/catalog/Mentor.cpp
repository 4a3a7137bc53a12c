/*
 * Converts companion records and prompt replies to and from JSON through nlohmann's
 * to_json/from_json hooks, so that json::get and assignment work on them directly. The key names
 * here are the stored format: both directions must change together, or saved records stop reading
 * back.
 */
#include "Mentor.h"

#include "platform/core/Json.h"

namespace kalvo {

namespace pj = platform::json;

void to_json(nlohmann::json& j, const Mentor& mentor)
{
    // Starts from a fresh object, so nothing j held before survives.
    j = nlohmann::json::object();
    j["mentorId"] = mentor.mentorId;
    j["firstName"] = mentor.firstName;
    j["lastName"] = mentor.lastName;
    pj::putOptional(j, "gender", mentor.gender);
    pj::putOptional(j, "race", mentor.race);
    pj::putOptional(j, "jobTitle", mentor.jobTitle);
    pj::putOptional(j, "industry", mentor.industry);
    pj::putOptional(j, "location", mentor.location);
    pj::putOptional(j, "company", mentor.company);
    pj::putOptional(j, "department", mentor.department);
    pj::putOptional(j, "headline", mentor.headline);
    pj::putOptional(j, "previewUrl", mentor.previewUrl);
    pj::putOptional(j, "videoLoopUrl", mentor.videoLoopUrl);
    j["isFeatured"] = mentor.isFeatured;
    j["isBundled"] = mentor.isBundled;
    pj::putOptional(j, "avatarId", mentor.avatarID);
    pj::putOptional(j, "userId", mentor.userId);
    pj::putOptional(j, "slug", mentor.slug);
}

void from_json(const nlohmann::json& j, Mentor& mentor)
{
    // "mentorId" wins when both keys are present: {"mentorId":"a","id":"b"} gives "a", and
    // {"id":"b"} alone gives "b". Fields are assigned one by one, so a failure further down leaves
    // the record partly filled.
    if (auto id = pj::optional<QString>(j, "mentorId"))
        mentor.mentorId = *id;
    else
        mentor.mentorId = pj::required<QString>(j, "id");
    mentor.firstName = pj::required<QString>(j, "firstName");
    mentor.lastName = pj::required<QString>(j, "lastName");
    mentor.gender = pj::optional<QString>(j, "gender");
    mentor.race = pj::optional<QString>(j, "race");
    mentor.jobTitle = pj::optional<QString>(j, "jobTitle");
    mentor.industry = pj::optional<QString>(j, "industry");
    mentor.location = pj::optional<QString>(j, "location");
    mentor.company = pj::optional<QString>(j, "company");
    mentor.department = pj::optional<QString>(j, "department");
    mentor.headline = pj::optional<QString>(j, "headline");
    mentor.previewUrl = pj::optional<QUrl>(j, "previewUrl");
    mentor.videoLoopUrl = pj::optional<QUrl>(j, "videoLoopUrl");
    // An absent flag counts as false, whereas to_json() writes both flags out in full.
    mentor.isFeatured = pj::optional<bool>(j, "isFeatured").value_or(false);
    mentor.isBundled = pj::optional<bool>(j, "isBundled").value_or(false);
    mentor.avatarID = pj::optional<QString>(j, "avatarId");
    mentor.userId = pj::optional<QString>(j, "userId");
    mentor.slug = pj::optional<QString>(j, "slug");
}

void to_json(nlohmann::json& j, const PromptDetails& details)
{
    // "success" is fixed to true because from_json() refuses a reply without it.
    j = { { "success", true }, { "prompt", details.prompt.toStdString() } };
}

void from_json(const nlohmann::json& j, PromptDetails& details)
{
    // Checked before the prompt, so a refused request reports the flag and not a missing text.
    if (!pj::required<bool>(j, "success"))
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted, "Success flag is false");
    details.prompt = pj::required<QString>(j, "prompt");
}

} // namespace kalvo
