/*
 * Converts between raw bytes and padded base64 text, working in groups of three bytes and four
 * characters. Both directions share one alphabet, which is turned into a reverse table for the
 * decoder at compile time. Each direction sizes its result exactly before filling it through a raw
 * pointer, so the size formulas and the writes must agree.
 */
#include "Base64.h"

#include <array>
#include <cstdint>

namespace OpenAI::Base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Alphabet values stay within 0 to 63, so the top two bits are set in this marker alone. decode()
// can therefore OR four lookups and test them with one mask, 0xC0.
constexpr uint8_t invalid = 0xFF;

constexpr std::array<uint8_t, 256> makeReverseTable()
{
    std::array<uint8_t, 256> table {};
    for (auto& entry : table)
        entry = invalid;
    for (uint8_t index = 0; index < 64; ++index)
        table[static_cast<unsigned char>(alphabet[index])] = index;
    return table;
}

constexpr auto reverseTable = makeReverseTable();

} // namespace

QByteArray encode(const QByteArray& bytes)
{
    const auto* input = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype length = bytes.size();
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Dividing before
    // multiplying is what rounds.
    QByteArray text((length + 2) / 3 * 4, Qt::Uninitialized);
    char* out = text.data();
    qsizetype index = 0;
    for (; index + 3 <= length; index += 3) {
        const uint32_t group = (uint32_t(input[index]) << 16) | (uint32_t(input[index + 1]) << 8) | input[index + 2];
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    // One left-over byte gives two characters and "==", two give three and "=": "M" becomes
    // "TQ==", "Ma" becomes "TWE=".
    const qsizetype rest = length - index;
    if (rest > 0) {
        uint32_t group = uint32_t(input[index]) << 16;
        if (rest == 2)
            group |= uint32_t(input[index + 1]) << 8;
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    return text;
}

std::optional<QByteArray> decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return QByteArray();
    size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    const size_t groups = text.size() / 4;
    QByteArray bytes(static_cast<qsizetype>(groups * 3 - padding), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // All groups but the last carry no padding.
    for (size_t group = 0; group + 1 < groups; ++group, in += 4) {
        const uint8_t a = reverseTable[in[0]], b = reverseTable[in[1]], c = reverseTable[in[2]],
                      d = reverseTable[in[3]];
        // '=' is marked invalid in the table too, so padding before the last group is refused
        // here.
        if (((a | b | c | d) & 0xC0) != 0)
            return std::nullopt;
        const uint32_t value = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
        *out++ = static_cast<unsigned char>(value >> 16);
        *out++ = static_cast<unsigned char>(value >> 8);
        *out++ = static_cast<unsigned char>(value);
    }
    const uint8_t a = reverseTable[in[0]];
    const uint8_t b = reverseTable[in[1]];
    // Padded places count as zero and skip the table, which would reject '='. In "TQ=A" the last
    // character is no '=', so the third is looked up and the text refused.
    const uint8_t c = padding >= 2 ? 0 : reverseTable[in[2]];
    const uint8_t d = padding >= 1 ? 0 : reverseTable[in[3]];
    if (((a | b | c | d) & 0xC0) != 0)
        return std::nullopt;
    const uint32_t value = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
    *out++ = static_cast<unsigned char>(value >> 16);
    if (padding < 2)
        *out++ = static_cast<unsigned char>(value >> 8);
    if (padding < 1)
        *out++ = static_cast<unsigned char>(value);
    return bytes;
}

} // namespace OpenAI::Base64
