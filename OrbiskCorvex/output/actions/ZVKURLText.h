#pragma once

#include <optional>
#include <string>

// The parts of a URL text that commands look at, read from the raw text (no case folding).
// Nothing when the text is not a URL: a character outside the URL set, or a bad escape.
struct ZVKURLText {
    std::string scheme; // empty for a relative reference such as a file path
    std::string host;
    std::string path;
    std::optional<std::string> query;

    static std::optional<ZVKURLText> parse(const std::string& text);
    // The percent-decoded value of the first query item named `name`.
    std::optional<std::string> queryValue(const std::string& name) const;
};

// Percent-decoding of any escapes; nothing when an escape is malformed or the bytes are not UTF-8.
std::optional<std::string> ZVKPercentDecoded(const std::string& text);
bool ZVKIsValidUTF8(const std::string& text);
