/*
 * Reads typed members out of JSON objects and turns whole track files from text to JSON and back.
 * The readers answer with nothing for a missing key or an unfit value, so callers need one check
 * for both. Writing walks the whole value for non-finite numbers before it dumps it.
 */
#include "_ZVKTrackJson.h"

#include "platform/core/JsonText.h"

#include <cmath>
#include <cstdlib>

namespace {

bool allFinite(const _ZVKTrackJson::Json& value)
{
    // Integers cannot be NaN or infinite, so only floats are tested.
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& child : value)
            if (!allFinite(child))
                return false;
    }
    return true;
}

} // namespace

std::optional<double> _ZVKTrackJson::number(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    if (found->is_number())
        return found->get<double>();
    if (found->is_string()) {
        const std::string& text = found->get_ref<const std::string&>();
        if (text.empty())
            return std::nullopt;
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The parse must end at the text's end: "1.5" gives 1.5, "1.5s" nothing. The finite check
        // drops "nan" and "inf".
        if (end == text.c_str() + text.size() && std::isfinite(value))
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> _ZVKTrackJson::string(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<_ZVKTrackJson::Json> _ZVKTrackJson::parseObject(std::string_view text)
{
    Json parsed = platform::json::parseOrDiscardedAs<Json>(text);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> _ZVKTrackJson::pretty(const Json& value)
{
    // dump would write NaN or infinity as null without an error.
    if (!allFinite(value))
        return std::nullopt;
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8.
        return std::nullopt;
    }
}
