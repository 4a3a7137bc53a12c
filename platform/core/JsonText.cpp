#include "JsonText.h"

namespace platform::json {

bool nestsDeeperThan(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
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
    if (nestsDeeperThan(text, maximumNestingDepth))
        return "Nesting is deeper than " + std::to_string(maximumNestingDepth) + " levels.";
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return "Syntax error at byte " + std::to_string(nul + 1) + ".";
    return std::nullopt;
}

} // namespace platform::json
