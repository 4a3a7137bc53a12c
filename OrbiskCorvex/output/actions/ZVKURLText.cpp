/*
 * Checks a URL text, splits it into raw parts and decodes single query values on demand. parse
 * first walks the whole text, then cuts the parts off a shrinking copy and drops the fragment. The
 * parts stay percent-encoded: queryValue searches the stored query and hands only the found value
 * to ZVKPercentDecoded. So a text that parses can still give nothing for a value whose bytes are
 * not UTF-8.
 */
#include "ZVKURLText.h"

#include <cctype>
#include <cstring>

namespace {

bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hexValue(char c)
{
    return c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// What a URL may hold unescaped (RFC 3986's reserved and unreserved characters).
bool isURLCharacter(unsigned char c)
{
    return std::isalnum(c) || std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

} // namespace

bool ZVKIsValidUTF8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The leading bits give the number of continuation bytes: 0xC3 >> 5 is 6, so one follows;
        // -1 marks a byte that cannot start a character.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + size_t(extra) >= text.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + size_t(k)]) >> 6) != 2)
                return false;
        }
        i += size_t(extra) + 1;
    }
    return true;
}

std::optional<std::string> ZVKPercentDecoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
            return std::nullopt;
        out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    // Checked only once all is decoded, as one character may span escapes: %C3%A9 is two bytes of
    // one character.
    if (!ZVKIsValidUTF8(out))
        return std::nullopt;
    return out;
}

std::optional<ZVKURLText> ZVKURLText::parse(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isURLCharacter(c))
            return std::nullopt;
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return std::nullopt;
    }
    ZVKURLText url;
    std::string rest = text;
    const size_t colon = rest.find(':');
    // A colon after one of these belongs to a later part: dir/a:b has no scheme.
    const size_t firstDelimiter = rest.find_first_of("/?#");
    if (colon != std::string::npos && colon > 0 && (firstDelimiter == std::string::npos || colon < firstDelimiter)
        && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        const std::string scheme = rest.substr(0, colon);
        bool valid = true;
        for (char c : scheme)
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
        if (valid) {
            url.scheme = scheme;
            rest = rest.substr(colon + 1);
        }
    }
    // The fragment goes first, since a '?' inside it starts no query; both go before the host,
    // whose end is sought by '/' alone.
    if (const size_t hash = rest.find('#'); hash != std::string::npos)
        rest.resize(hash);
    if (const size_t question = rest.find('?'); question != std::string::npos) {
        url.query = rest.substr(question + 1);
        rest.resize(question);
    }
    if (rest.starts_with("//")) {
        const size_t end = rest.find('/', 2);
        std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        // User info goes before the port: user:pw@host would otherwise be cut at its colon to
        // user.
        if (const size_t at = authority.rfind('@'); at != std::string::npos)
            authority = authority.substr(at + 1);
        if (!authority.starts_with('[')) {
            if (const size_t port = authority.rfind(':'); port != std::string::npos)
                authority.resize(port);
        }
        url.host = authority;
        rest = end == std::string::npos ? std::string() : rest.substr(end);
    }
    url.path = rest;
    return url;
}

std::optional<std::string> ZVKURLText::queryValue(const std::string& name) const
{
    if (!query)
        return std::nullopt;
    size_t from = 0;
    for (;;) {
        const size_t amp = query->find('&', from);
        const std::string item = query->substr(from, amp == std::string::npos ? std::string::npos : amp - from);
        const size_t equals = item.find('=');
        // The first match decides, even if its value does not decode. The name is compared
        // undecoded, and an item without '=' gives an empty text.
        if (item.substr(0, equals) == name)
            return equals == std::string::npos ? std::string() : ZVKPercentDecoded(item.substr(equals + 1));
        if (amp == std::string::npos)
            return std::nullopt;
        from = amp + 1;
    }
}
