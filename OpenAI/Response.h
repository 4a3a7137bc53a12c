/*
 * Describes a model response and the settings used to ask for one, with value equality throughout.
 * Response carries output items and, optionally, token usage; its nested Config carries input
 * items and optional overrides built from the Session types. Both share the Item type, so entries
 * keep one JSON form in either direction. The raw-value table at the end supplies the wire strings
 * for Status and has to be kept in step with the enumeration.
 */
#pragma once

#include "Item.h"
#include "Session.h"
#include "platform/core/RawValue.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace OpenAI {

// One model response as "response.created" and "response.done" report it.
struct Response {
    enum class Status { failed, completed, cancelled, incomplete, inProgress };

    struct Usage {
        int64_t totalTokens = 0;
        int64_t inputTokens = 0;
        int64_t outputTokens = 0;

        static Usage fromJson(const nlohmann::json& j);
        nlohmann::json toJson() const;
        bool operator==(const Usage& other) const = default;
    };

    // The body of "response.create": settings for one response and its input items.
    struct Config {
        // An optional member that is none means no setting was given, which differs from a value
        // such as an empty list or zero.
        std::optional<std::vector<Session::Modality>> modalities;
        // Not optional: an empty string is still written as the "instructions" key.
        QString instructions;
        std::optional<Session::Voice> voice;
        std::optional<Session::AudioFormat> outputAudioFormat;
        std::optional<std::vector<Session::Tool>> tools;
        std::optional<Session::ToolChoice> toolChoice;
        std::optional<double> temperature;
        std::optional<int64_t> maxOutputTokens;
        std::vector<Item> input;

        Config() = default;
        Config(QString instructions, std::vector<Item> input,
            std::optional<std::vector<Session::Modality>> modalities = std::nullopt,
            std::optional<Session::Voice> voice = std::nullopt);

        static Config fromJson(const nlohmann::json& j);
        // Non-finite numbers are written as they are; platform::json::dump refuses them.
        nlohmann::json toJson() const;
        // Compares member by member, so two configs with a NaN temperature are unequal, even a
        // config and its own copy.
        bool operator==(const Config& other) const = default;
    };

    QString id;
    // A default response counts as still running until a status is assigned.
    Status status = Status::inProgress;
    std::vector<Item> output;
    std::optional<Usage> usage;

    static Response fromJson(const nlohmann::json& j);
    nlohmann::json toJson() const;
    bool operator==(const Response& other) const = default;
};

void to_json(nlohmann::json& j, const Response& value);
void from_json(const nlohmann::json& j, Response& value);
void to_json(nlohmann::json& j, const Response::Config& value);
void from_json(const nlohmann::json& j, Response::Config& value);

} // namespace OpenAI

// Has to be a specialization at global scope, after the enumeration is complete. The table pairs
// values with strings explicitly, so it does not depend on enumerator order.
template <> struct platform::RawValues<OpenAI::Response::Status> {
    using E = OpenAI::Response::Status;
    static constexpr std::string_view name = "Status";
    // The size is spelled out, so a new status needs both a row and a larger count. Note that
    // inProgress differs from its wire string, "in_progress".
    static constexpr std::array<std::pair<E, std::string_view>, 5> table { {
        { E::failed, "failed" },
        { E::completed, "completed" },
        { E::cancelled, "cancelled" },
        { E::incomplete, "incomplete" },
        { E::inProgress, "in_progress" },
    } };
};
