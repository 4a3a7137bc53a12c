/*
 * Reads a leading number with from_chars, which ignores the locale, and adds what strtod also
 * does: skipping blanks and a plus sign, and giving infinity or zero when out of range.
 */
#include "_ZVKDecimalText.h"

#include <charconv>
#include <cmath>
#include <limits>

template <class Number> std::optional<Number> _ZVKLeadingDecimal(std::string_view text, std::string_view* rest)
{
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at != end && (*at == ' ' || (*at >= '\t' && *at <= '\r')))
        ++at;
    // from_chars takes a minus but no plus. "+5" gives 5, while "+-5" keeps its plus and fails.
    if (at != end && *at == '+' && end - at > 1 && at[1] != '-' && at[1] != '+')
        ++at;
    Number number = 0;
    const auto [next, error] = std::from_chars(at, end, number);
    if (error == std::errc::invalid_argument)
        return std::nullopt;
    // from_chars leaves the number untouched here, so the text decides: "1e-999" gives 0, "-1e999"
    // minus infinity.
    if (error == std::errc::result_out_of_range) {
        // Too small: the exponent is negative, or there is no exponent and every digit before the
        // point is a zero.
        const std::string_view matched(at, std::size_t(next - at));
        const auto exponent = matched.find_first_of("eE");
        const bool tiny = exponent != std::string_view::npos
            ? exponent + 1 < matched.size() && matched[exponent + 1] == '-'
            : matched.find_first_of("123456789") > matched.find('.');
        const Number magnitude = tiny ? Number(0) : std::numeric_limits<Number>::infinity();
        number = *at == '-' ? -magnitude : magnitude;
    }
    if (rest)
        *rest = std::string_view(next, std::size_t(end - next));
    return number;
}

// The body is only visible here, so other number types need their own line.
template std::optional<float> _ZVKLeadingDecimal<float>(std::string_view, std::string_view*);
template std::optional<double> _ZVKLeadingDecimal<double>(std::string_view, std::string_view*);
