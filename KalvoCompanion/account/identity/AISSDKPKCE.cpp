#include "AISSDKPKCE.h"

#include <QCryptographicHash>

#include <openssl/rand.h>

#include <algorithm>

namespace kalvo::AISSDK::PKCE {

platform::Result<QByteArray, PKCEError> generateRandomOctets(size_t count)
{
    QByteArray octets(static_cast<qsizetype>(count), Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(octets.data()), static_cast<int>(count)) != 1)
        return PKCEError::failedToGenerateRandomOctets;
    return octets;
}

QString generateCodeVerifier(size_t length)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned alphabetSize = sizeof(alphabet) - 1; // 62
    length = std::min<size_t>(length, 255);
    QString verifier;
    verifier.reserve(static_cast<qsizetype>(length));
    while (static_cast<size_t>(verifier.size()) < length) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1)
            continue;
        // Reject the top of the range so every character is equally likely.
        if (byte >= 248)
            continue;
        verifier.append(QLatin1Char(alphabet[byte % alphabetSize]));
    }
    return verifier;
}

QString base64URLEncoded(const QByteArray& octets)
{
    QString text = QString::fromLatin1(octets.toBase64());
    text.remove(QLatin1Char('='));
    text.replace(QLatin1Char('+'), QLatin1Char('-'));
    text.replace(QLatin1Char('/'), QLatin1Char('_'));
    return text.trimmed();
}

platform::Result<QString, PKCEError> codeChallenge(const QString& verifier)
{
    for (QChar c : verifier) {
        if (c.unicode() > 0x7f)
            return PKCEError::improperlyFormattedVerifier;
    }
    return base64URLEncoded(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

QString makeCodeVerifier()
{
    auto octets = generateRandomOctets(32);
    if (!octets)
        return generateCodeVerifier(43);
    return base64URLEncoded(octets.value());
}

} // namespace kalvo::AISSDK::PKCE
