/*
 * Turns the flag set of a page probe into a short text and back. Writing joins at most one part
 * per finding with semicolons; reading cuts the text at semicolons and each part at its colons,
 * then takes the value by the flag reading of texts. Flags 2 and 8 give ssl:1;iframe-blocking:1,
 * which reads back as 10.
 */
#include "ZVKActionsStreamURLProperties.h"

#include <cctype>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

} // namespace

bool ZVKBoolValueOfString(const std::string& text)
{
    size_t i = 0;
    // The cast keeps bytes above 127 from reaching isspace as negative values, which is undefined.
    // For " -07" the steps stop at the 7 and give true; "0" runs to the end and gives false.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] == '0')
        ++i;
    if (i >= text.size())
        return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string ZVKSerializeActionStreamURLProperties(unsigned properties)
{
    std::vector<std::string> parts;
    // Trusted wins when both secure bits are set.
    if (properties & ZVKActionsStreamURLPropertiesSSLTrusted)
        parts.push_back("ssl:1");
    else if (properties & ZVKActionsStreamURLPropertiesSSLFailed)
        parts.push_back("ssl:0");
    if (properties & ZVKActionsStreamURLPropertiesFramingBlocked)
        parts.push_back("iframe-blocking:1");
    else if (properties & ZVKActionsStreamURLPropertiesFramingAllowed)
        parts.push_back("iframe-blocking:0");
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i ? ";" : "") + parts[i];
    return text;
}

unsigned ZVKActionsStreamURLPropertiesFromString(const std::string& text)
{
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return 0;
    const auto parts = split(text, ';');
    // A closing separator counts too: ssl:1;iframe-blocking:1; splits into three parts, the last
    // one empty, and gives 0.
    if (parts.size() > 2)
        return 0;
    unsigned properties = 0;
    for (const auto& part : parts) {
        const auto pieces = split(part, ':');
        if (pieces.size() < 2)
            continue;
        const bool on = ZVKBoolValueOfString(pieces[1]);
        if (pieces[0] == "ssl")
            properties |= on ? ZVKActionsStreamURLPropertiesSSLTrusted : ZVKActionsStreamURLPropertiesSSLFailed;
        else if (pieces[0] == "iframe-blocking")
            properties
                |= on ? ZVKActionsStreamURLPropertiesFramingBlocked : ZVKActionsStreamURLPropertiesFramingAllowed;
    }
    return properties;
}
