#pragma once

#include <QByteArray>

#include <optional>
#include <string_view>

namespace OpenAI::Base64 {

// Standard alphabet, padded with "=", no line breaks.
QByteArray encode(const QByteArray& bytes);

// Strict standard base64: length a multiple of four, only alphabet characters and trailing
// padding. Whitespace, line breaks or missing padding make the text invalid (nullopt).
std::optional<QByteArray> decode(std::string_view text);

} // namespace OpenAI::Base64
