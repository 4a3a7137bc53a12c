#pragma once

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>

namespace kalvo {

// One companion as the backend, the catalog and the stored records describe it.
struct Mentor {
    QString mentorId;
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
    bool isBundled = false;

    bool operator==(const Mentor&) const = default;
};

// Reads "mentorId" (else "id"); writes "mentorId", never "id"; the avatar id is "avatarId".
void to_json(nlohmann::json& j, const Mentor& mentor);
void from_json(const nlohmann::json& j, Mentor& mentor);

// The prompt-details reply: {"success": true, "prompt": text}; "success" false fails with
// "Success flag is false".
struct PromptDetails {
    QString prompt;
};

void to_json(nlohmann::json& j, const PromptDetails& details);
void from_json(const nlohmann::json& j, PromptDetails& details);

} // namespace kalvo
