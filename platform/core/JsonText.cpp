/*
 * Examines JSON as characters, for facts that a parsed value no longer shows or that must be known
 * before parsing. One part refuses a whole text for its nesting or a NUL byte; the other looks at
 * a single number's text to tell whether rounding to a double hid a fraction.
 */
#include "JsonText.h"

#include <cmath>
#include <limits>

namespace platform::json {

// A single pass without recursion, so deep input costs no stack. With a limit of 1, "[[" is
// already too deep at its second bracket.
bool nestsDeeperThan(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside strings do not count, and an escaped quote does not end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            // Unbalanced closers are the parser's to report.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

std::optional<std::string> refusalBeforeParsing(std::string_view text)
{
    // Tested first, so a text with both faults is reported for its nesting.
    if (nestsDeeperThan(text, maximumNestingDepth))
        return "Nesting is deeper than " + std::to_string(maximumNestingDepth) + " levels.";
    // Bytes are counted from one: a NUL at the very start is byte 1.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return "Syntax error at byte " + std::to_string(nul + 1) + ".";
    return std::nullopt;
}

bool isWholeAsWritten(std::string_view text)
{
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-')
        ++at;
    // The digits without their point, how many of them follow the point, and the exponent.
    long long lastNonZero = -1;
    long long digits = 0;
    long long fractionDigits = 0;
    bool inFraction = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '.') {
            inFraction = true;
        } else if (c >= '0' && c <= '9') {
            if (c != '0')
                lastNonZero = digits;
            ++digits;
            fractionDigits += inFraction ? 1 : 0;
        } else {
            break;
        }
    }
    // Needed for texts like 0e-5, which the sum below would put at -4 and call fractional.
    if (lastNonZero < 0)
        return true; // zero, however written
    long long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool negative = at < text.size() && text[at] == '-';
        if (at < text.size() && (text[at] == '-' || text[at] == '+'))
            ++at;
        // Saturated: past a billion the answer no longer changes for a text of bounded length.
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            exponent = std::min(exponent * 10 + (text[at] - '0'), 1'000'000'000LL);
        if (negative)
            exponent = -exponent;
    }
    const long long trailingZeros = digits - 1 - lastNonZero;
    // 12.50e1 has two fraction digits and one trailing zero, so 1 - 2 + 1 = 0 and it is whole
    // (125); 1.25e1 gives 1 - 2 + 0 = -1 and is not (12.5).
    return exponent - fractionDigits + trailingZeros >= 0;
}

double markedUnlessWhole(double value, std::string_view text)
{
    if (!std::isfinite(value) || std::trunc(value) != value || isWholeAsWritten(text))
        return value;
    // A text such as 1e-400 underflows to zero, and stepping from zero towards zero would not
    // move, so the smallest double with the text's sign is returned.
    if (value == 0)
        return std::copysign(std::numeric_limits<double>::denorm_min(), text.starts_with('-') ? -1.0 : 1.0);
    // 4.00000000000000000001 reads as 4 and comes back as the double just below it, which is
    // visibly not whole.
    return std::nextafter(value, 0.0);
}

} // namespace platform::json
