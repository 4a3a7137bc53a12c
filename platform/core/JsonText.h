#pragma once

// Text from outside parsed as JSON, one way for every reader: the program's own (Json.h) and the
// media libraries', which have no Qt. Before the parser sees a text, it is refused when arrays and
// objects nest deeper than maximumNestingDepth (copying, comparing or walking a value recurses
// once per level, so hostile input must not choose the depth) or when it holds a NUL byte (the
// parser takes one for the end of the text, so whatever follows would go unread, and a NUL is
// never valid JSON: not white space, and escaped inside strings).

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

inline constexpr int maximumNestingDepth = 64;

// True when arrays and objects in `text` nest deeper than `limit` (strings are skipped).
bool nestsDeeperThan(std::string_view text, int limit);

// Why `text` is refused before parsing, as the end of an error message ("Syntax error at byte
// 8."); nothing when the parser may read it.
std::optional<std::string> refusalBeforeParsing(std::string_view text);

// `text` as a `BasicJson` (nlohmann::json or nlohmann::ordered_json), or a discarded value
// (is_discarded()) when it is refused above or is not JSON. Nothing is thrown on the way: a
// reader that meets many bad texts pays for each what a good one costs.
template <class BasicJson> BasicJson parseOrDiscardedAs(std::string_view text)
{
    if (refusalBeforeParsing(text))
        return BasicJson(BasicJson::value_t::discarded);
    return BasicJson::parse(text, nullptr, false);
}

} // namespace platform::json
