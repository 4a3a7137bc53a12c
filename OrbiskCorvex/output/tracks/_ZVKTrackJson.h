#pragma once

#include "platform/core/OrderedJson.h"

#include <optional>
#include <string>
#include <string_view>

// Reading and writing the members of track files: values of the wrong kind count as missing.
class _ZVKTrackJson {
public:
    using Json = platform::json::OrderedJson;

    // A number, or a text holding only a number.
    static std::optional<double> number(const Json& object, const char* key);
    static std::optional<std::string> string(const Json& object, const char* key);
    // An object parsed from the text; nothing for invalid JSON or any other top level.
    static std::optional<Json> parseObject(std::string_view text);
    // Indented text; nothing when a number is not finite (JSON has no NaN).
    static std::optional<std::string> pretty(const Json& value);
};
