/*
 * Writes points as "{x, y}" text and reads them back leniently, taking the first two numbers found
 * whatever separates them.
 */
#include "ZVKPointStrings.h"

#include <charconv>

namespace {

std::string number(double value)
{
    if (value == 0)
        value = 0; // no "-0"
    char buffer[64];
    // Without a format or precision, to_chars writes the shortest text that reads back to the same
    // double; 64 characters are ample for that.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Finds the next number at or after `at`, skipping braces, commas and blanks.
bool nextNumber(std::string_view text, std::size_t& at, double& value)
{
    while (at < text.size()) {
        const char ch = text[at];
        const bool mayStart = (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '+';
        if (mayStart) {
            // from_chars does not accept a leading '+', so it is stepped over.
            const char* begin = text.data() + at + (ch == '+' ? 1 : 0);
            const auto result = std::from_chars(begin, text.data() + text.size(), value);
            if (result.ec == std::errc()) {
                at = std::size_t(result.ptr - text.data());
                return true;
            }
        }
        ++at;
    }
    return false;
}

} // namespace

std::string ZVKStringFromPoint(platform::Point point)
{
    return "{" + number(point.x) + ", " + number(point.y) + "}";
}

// For "{3, -4.5}" the first call reads 3 and leaves `at` on the comma, from where the second finds
// -4.5.
platform::Point ZVKPointFromString(std::string_view text)
{
    platform::Point point;
    std::size_t at = 0;
    if (nextNumber(text, at, point.x))
        nextNumber(text, at, point.y);
    return point;
}
