#pragma once

#include <optional>
#include <string_view>

// Decimal numbers in the texts of the engine's files, read alike in every locale: strtod follows
// the process's locale, which Qt takes from the environment, and would stop at the point of
// "0.5" where the decimal separator is a comma.
//
// The number at the start of the text, after blanks and one plus sign, as strtod reads it in the C
// locale: a number too large for the type is an infinity, one too small a zero. Nothing when the
// text does not start with a number. `rest`, when given, receives what follows the number.
template <class Number>
std::optional<Number> _ZVKLeadingDecimal(std::string_view text, std::string_view* rest = nullptr);

extern template std::optional<float> _ZVKLeadingDecimal<float>(std::string_view, std::string_view*);
extern template std::optional<double> _ZVKLeadingDecimal<double>(std::string_view, std::string_view*);

// A text that is one decimal number as a whole, blanks around it aside.
template <class Number> std::optional<Number> _ZVKWholeDecimal(std::string_view text)
{
    std::string_view rest;
    const auto number = _ZVKLeadingDecimal<Number>(text, &rest);
    if (!number || rest.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos)
        return std::nullopt;
    return number;
}
