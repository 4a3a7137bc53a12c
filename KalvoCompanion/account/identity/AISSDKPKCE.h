#pragma once

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace kalvo::AISSDK::PKCE {

enum class PKCEError { failedToGenerateRandomOctets, improperlyFormattedVerifier };

// `count` octets from the system's secure random source (OpenSSL RAND_bytes).
platform::Result<QByteArray, PKCEError> generateRandomOctets(size_t count);

// `length` (at most 255) characters drawn uniformly from A-Z, a-z, 0-9.
QString generateCodeVerifier(size_t length);

// The S256 challenge: base64url(SHA-256(ASCII octets of the verifier)), no padding.
platform::Result<QString, PKCEError> codeChallenge(const QString& verifier);

// Base64 without "=", with "-" for "+" and "_" for "/".
QString base64URLEncoded(const QByteArray& octets);

// A verifier from 32 random octets (43 characters); the character generator when the random
// source fails.
QString makeCodeVerifier();

} // namespace kalvo::AISSDK::PKCE
