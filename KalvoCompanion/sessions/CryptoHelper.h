#pragma once

#include "platform/core/Failure.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace kalvo {

// Opens ChaCha20-Poly1305 combined boxes (nonce 12 | ciphertext | tag 16, no associated data).
class CryptoHelper {
public:
    enum class Failure { unableToDecodeKeyData, unableToEncodeData, unableToDecodeData };

    using Error = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

    // `sealedBase64`: standard base64 with padding of a combined box; `keyBase64`: 32 bytes.
    // Throws Error: unableToDecodeKeyData for a bad key; unableToDecodeData when the value is not
    // strict base64, shorter than 28 bytes, fails authentication, or is not UTF-8.
    static QString decrypt(const QString& sealedBase64, const QString& keyBase64);

    // Seals `plaintext` with a random nonce; the inverse of decrypt (used for tooling and tests).
    static QString encrypt(const QByteArray& plaintext, const QString& keyBase64);

    // Strict standard base64: the alphabet, padding required, no whitespace. Nothing otherwise.
    static std::optional<QByteArray> decodeStrictBase64(const QString& text);
};

} // namespace kalvo
