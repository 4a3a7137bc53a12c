#include "AISSDKPKCE.h"

#include <QCryptographicHash>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <sys/random.h>

namespace kalvo::AISSDK::PKCE {

namespace {

// The kernel's generator (what OpenSSL's seeds from), which needs no library: the verifier is made
// as the program starts, before OpenSSL is loaded.
bool systemRandom(unsigned char* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t got = getrandom(bytes, count, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += got;
        count -= size_t(got);
    }
    return true;
}

std::atomic<RandomSource> randomSource { &systemRandom };

bool fillRandom(unsigned char* bytes, size_t count)
{
    return count == 0 || randomSource.load()(bytes, count);
}

} // namespace

RandomSource setRandomSource(RandomSource source)
{
    return randomSource.exchange(source ? source : &systemRandom);
}

platform::Result<QByteArray, PKCEError> generateRandomOctets(size_t count)
{
    QByteArray octets(static_cast<qsizetype>(count), Qt::Uninitialized);
    if (!fillRandom(reinterpret_cast<unsigned char*>(octets.data()), count))
        return PKCEError::failedToGenerateRandomOctets;
    return octets;
}

std::optional<QString> generateCodeVerifier(size_t length)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned alphabetSize = sizeof(alphabet) - 1; // 62
    length = std::min<size_t>(length, 255);
    QString verifier;
    verifier.reserve(static_cast<qsizetype>(length));
    // A failing source ends the draw at once; a working one rejects 8 of 256 values, so a bound
    // on the rounds is only ever reached by a source that is not random at all.
    for (int round = 0; round < 64 && static_cast<size_t>(verifier.size()) < length; ++round) {
        unsigned char bytes[64];
        if (!fillRandom(bytes, sizeof bytes))
            return std::nullopt;
        for (unsigned char byte : bytes) {
            // Reject the top of the range so every character is equally likely.
            if (byte >= 248 || static_cast<size_t>(verifier.size()) >= length)
                continue;
            verifier.append(QLatin1Char(alphabet[byte % alphabetSize]));
        }
    }
    if (static_cast<size_t>(verifier.size()) < length)
        return std::nullopt;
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

std::optional<QString> makeCodeVerifier()
{
    auto octets = generateRandomOctets(32);
    if (!octets)
        return generateCodeVerifier(43);
    return base64URLEncoded(octets.value());
}

} // namespace kalvo::AISSDK::PKCE
