#pragma once

// Text from outside parsed as JSON, one way for every reader: the program's own (Json.h) and the
// media libraries', which have no Qt. Before the parser sees a text, it is refused when arrays and
// objects nest deeper than maximumNestingDepth (copying, comparing or walking a value recurses
// once per level, so hostile input must not choose the depth) or when it holds a NUL byte (the
// parser takes one for the end of the text, so whatever follows would go unread, and a NUL is
// never valid JSON: not white space, and escaped inside strings).

#include <nlohmann/json.hpp>

#include <cstddef>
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

// Numbers are read as written. A number with a fraction or an exponent is held as a double; one
// whose double came out a whole number though the number as written is none (1e-400 as 0,
// 0.50000000000000000001e1 as 5) is held one step off that whole number, so the integer readers
// refuse it as they refuse 2.5, while a reader of doubles is off by that step at most. (From 2^52
// on every double is whole: no step tells there, as the readers take integers as doubles only up
// to 2^53.) A number longer than this is refused: no writer spells one so, and a reader could not
// say what it meant.
inline constexpr std::size_t maximumNumberLength = 1000;

// True when the JSON number `text` is a whole number as written ("2.0", "1e3", "-0.0").
bool isWholeAsWritten(std::string_view text);
// The double `value` read from the JSON number `text`, one step off a whole number when the text
// is none (see above).
double markedUnlessWhole(double value, std::string_view text);

namespace detail {
template <class BasicJson> class ExactNumberBuilder : public nlohmann::detail::json_sax_dom_parser<BasicJson> {
    using Base = nlohmann::detail::json_sax_dom_parser<BasicJson>;

public:
    using Base::Base;
    bool numberTooLong = false;

    bool number_float(typename BasicJson::number_float_t value, const typename BasicJson::string_t& text)
    {
        if (text.size() > maximumNumberLength) {
            numberTooLong = true;
            return false;
        }
        return Base::number_float(markedUnlessWhole(value, text), text);
    }
};
} // namespace detail

// Parses `text` into `result` as BasicJson::parse does, numbers as above. Nothing when parsed;
// else why not, as the end of an error message, and `result` is discarded. With
// `allowExceptions` a syntax error throws nlohmann's parse_error instead.
template <class BasicJson>
std::optional<std::string> parseInto(std::string_view text, BasicJson& result, bool allowExceptions)
{
    if (auto refusal = refusalBeforeParsing(text)) {
        result = BasicJson(BasicJson::value_t::discarded);
        return refusal;
    }
    detail::ExactNumberBuilder<BasicJson> builder(result, allowExceptions);
    if (BasicJson::sax_parse(text, &builder) && !builder.is_errored())
        return std::nullopt;
    result = BasicJson(BasicJson::value_t::discarded);
    if (builder.numberTooLong)
        return "A number is longer than " + std::to_string(maximumNumberLength) + " characters.";
    return std::string("Syntax error.");
}

// `text` as a `BasicJson` (nlohmann::json or nlohmann::ordered_json), or a discarded value
// (is_discarded()) when it is refused above or is not JSON. Nothing is thrown on the way: a
// reader that meets many bad texts pays for each what a good one costs.
template <class BasicJson> BasicJson parseOrDiscardedAs(std::string_view text)
{
    BasicJson result;
    parseInto(text, result, false);
    return result;
}

} // namespace platform::json
