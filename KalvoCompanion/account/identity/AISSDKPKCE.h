#pragma once

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

namespace kalvo::AISSDK::PKCE {

enum class PKCEError { failedToGenerateRandomOctets, improperlyFormattedVerifier };

// `count` octets from the system's secure random source (OpenSSL RAND_bytes).
platform::Result<QByteArray, PKCEError> generateRandomOctets(size_t count);

// Fills `count` bytes; false when the source fails. The system's secure source (OpenSSL
// RAND_bytes) unless replaced.
using RandomSource = bool (*)(unsigned char* bytes, size_t count);
// Replaces the random source (nullptr restores the system's) and returns the previous one; for
// tests that need a failing source.
RandomSource setRandomSource(RandomSource source);

// `length` (at most 255) characters drawn uniformly from A-Z, a-z, 0-9; nothing when the random
// source fails (it is never retried: a broken source would spin for ever).
std::optional<QString> generateCodeVerifier(size_t length);

// The S256 challenge: base64url(SHA-256(ASCII octets of the verifier)), no padding.
platform::Result<QString, PKCEError> codeChallenge(const QString& verifier);

// Base64 without "=", with "-" for "+" and "_" for "/".
QString base64URLEncoded(const QByteArray& octets);

// A verifier from 32 random octets (43 characters); the character generator when that draw
// fails; nothing when the random source fails for both.
std::optional<QString> makeCodeVerifier();

} // namespace kalvo::AISSDK::PKCE
