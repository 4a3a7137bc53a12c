#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace OpenAI {

// The error body of the "error" event and of a failed input-audio transcription.
struct ServerError {
    QString type;
    std::optional<QString> code;
    QString message;
    std::optional<QString> param;
    std::optional<QString> eventId;

    static ServerError fromJson(const nlohmann::json& j);
    nlohmann::json toJson() const;
    bool operator==(const ServerError& other) const = default;
};

void to_json(nlohmann::json& j, const ServerError& value);
void from_json(const nlohmann::json& j, ServerError& value);

} // namespace OpenAI
