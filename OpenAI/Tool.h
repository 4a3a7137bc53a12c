#pragma once

#include "platform/core/RawValue.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace OpenAI {

// A function the realtime model may call, with the JSON Schema subset describing its arguments.
// Reached as Session::Tool. Schema keywords travel under their JSON Schema names ("multipleOf"),
// property names are data and travel unchanged.
struct Tool {
    struct FunctionParameters {
        enum class JSONType { integer, string, boolean, array, object, number, null };

        // The schema of one named argument.
        struct Property {
            // The element schema of an array property.
            struct Items {
                JSONType type = JSONType::string;
                std::optional<std::map<QString, Property>> properties;
                std::optional<QString> pattern;
                std::optional<QString> const_;
                std::optional<std::vector<QString>> enum_;
                std::optional<int64_t> multipleOf;
                std::optional<double> minimum;
                std::optional<double> maximum;
                std::optional<int64_t> minItems;
                std::optional<int64_t> maxItems;
                std::optional<bool> uniqueItems;

                static Items fromJson(const nlohmann::json& j);
                nlohmann::json toJson() const;
                // Defined where Property is complete: property maps nest recursively.
                bool operator==(const Items& other) const;
            };

            JSONType type = JSONType::string;
            std::optional<QString> description;
            std::optional<QString> format;
            std::optional<Items> items;
            std::optional<std::vector<QString>> required;
            std::optional<QString> pattern;
            std::optional<QString> const_;
            std::optional<std::vector<QString>> enum_;
            std::optional<int64_t> multipleOf;
            std::optional<double> minimum;
            std::optional<double> maximum;
            std::optional<int64_t> minItems;
            std::optional<int64_t> maxItems;
            std::optional<bool> uniqueItems;

            static Property fromJson(const nlohmann::json& j);
            nlohmann::json toJson() const;
            bool operator==(const Property& other) const;
        };

        JSONType type = JSONType::object;
        std::optional<std::map<QString, Property>> properties;
        std::optional<std::vector<QString>> required;
        std::optional<QString> pattern;
        std::optional<QString> const_;
        std::optional<std::vector<QString>> enum_;
        std::optional<int64_t> multipleOf;
        std::optional<int64_t> minimum;
        std::optional<int64_t> maximum;

        static FunctionParameters fromJson(const nlohmann::json& j);
        nlohmann::json toJson() const;
        bool operator==(const FunctionParameters& other) const;
    };

    QString type;
    QString name;
    QString description;
    FunctionParameters parameters;

    static Tool fromJson(const nlohmann::json& j);
    nlohmann::json toJson() const;
    bool operator==(const Tool& other) const = default;
};

// Whether, and which, tool the model may call. Reached as Session::ToolChoice.
struct ToolChoice {
    // `auto_`: the model decides (auto is a keyword).
    enum class Kind { function, auto_, none, required };

    Kind kind = Kind::auto_;
    // The function the model must call; empty unless kind is function.
    QString functionName;

    static ToolChoice function(QString name) { return { Kind::function, std::move(name) }; }
    static ToolChoice automatic() { return { Kind::auto_, {} }; }
    static ToolChoice none() { return { Kind::none, {} }; }
    static ToolChoice required() { return { Kind::required, {} }; }

    static ToolChoice fromJson(const nlohmann::json& j);
    nlohmann::json toJson() const;
    bool operator==(const ToolChoice& other) const = default;
};

void to_json(nlohmann::json& j, const Tool& value);
void from_json(const nlohmann::json& j, Tool& value);
void to_json(nlohmann::json& j, const ToolChoice& value);
void from_json(const nlohmann::json& j, ToolChoice& value);

} // namespace OpenAI

template <> struct platform::RawValues<OpenAI::Tool::FunctionParameters::JSONType> {
    using E = OpenAI::Tool::FunctionParameters::JSONType;
    static constexpr std::string_view name = "JSONType";
    static constexpr std::array<std::pair<E, std::string_view>, 7> table { {
        { E::integer, "integer" },
        { E::string, "string" },
        { E::boolean, "boolean" },
        { E::array, "array" },
        { E::object, "object" },
        { E::number, "number" },
        { E::null, "null" },
    } };
};
