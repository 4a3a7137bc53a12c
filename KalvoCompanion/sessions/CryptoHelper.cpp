/*
 * Seals and opens short texts with ChaCha20-Poly1305 through OpenSSL's EVP interface. Both
 * directions first pass the key through keyBytes(), then work on one byte array laid out as nonce,
 * ciphertext and tag. The OpenSSL calls are chained with && because each step depends on the one
 * before; the first failure skips the rest and ends in a single error that does not tell which
 * step failed.
 */
#include "CryptoHelper.h"

#include <QStringDecoder>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

namespace kalvo {

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kKeySize = 32;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QByteArray keyBytes(const QString& keyBase64)
{
    const auto key = CryptoHelper::decodeStrictBase64(keyBase64);
    // OpenSSL receives the key as a bare pointer and reads 32 bytes from it, so the length has to
    // be checked here.
    if (!key || key->size() != kKeySize)
        throw CryptoHelper::Error(CryptoHelper::Failure::unableToDecodeKeyData);
    return *key;
}

} // namespace

const char* caseName(CryptoHelper::Failure failure)
{
    switch (failure) {
    case CryptoHelper::Failure::unableToDecodeKeyData:
        return "unableToDecodeKeyData";
    case CryptoHelper::Failure::unableToEncodeData:
        return "unableToEncodeData";
    case CryptoHelper::Failure::unableToDecodeData:
        return "unableToDecodeData";
    }
    return "CryptoHelper.Failure";
}

std::optional<QByteArray> CryptoHelper::decodeStrictBase64(const QString& text)
{
    // Empty text passes this test and decodes to an empty array, so callers check the decoded size
    // themselves.
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool alphabet = (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('+') || c == QLatin1Char('/');
        // An equals sign may stand in the last two places, and in the last but one only if another
        // follows: "QQ==" passes, "QQ=A" does not.
        const bool padding = c == QLatin1Char('=') && i >= text.size() - 2
            && (i == text.size() - 1 || text.at(text.size() - 1) == QLatin1Char('='));
        if (!alphabet && !padding)
            return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

QString CryptoHelper::decrypt(const QString& sealedBase64, const QString& keyBase64)
{
    // The key is checked before the value, so when both are bad the key error is the one thrown.
    const QByteArray key = keyBytes(keyBase64);
    const auto box = decodeStrictBase64(sealedBase64);
    // Exactly 28 bytes is allowed and stands for an empty plaintext.
    if (!box || box->size() < kNonceSize + kTagSize)
        throw Error(Failure::unableToDecodeData);

    const auto* bytes = reinterpret_cast<const unsigned char*>(box->constData());
    // For a 40-byte box this gives 40 - 12 - 16 = 12: ciphertext at offsets 12 to 23, tag from 24
    // on.
    const int cipherLength = int(box->size()) - kNonceSize - kTagSize;
    QByteArray plaintext(cipherLength, Qt::Uninitialized);
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    // The cipher is chosen first without key or nonce, so that the nonce length can be set before
    // the second init call reads the nonce from the start of the box. The tag must be in place
    // before the final step.
    bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(
               context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), bytes)
            == 1
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length,
               bytes + kNonceSize, cipherLength)
            == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
               const_cast<unsigned char*>(bytes + kNonceSize + cipherLength))
            == 1;
    int finalLength = 0;
    // The tag is verified here. Until this succeeds the decrypted bytes are unauthenticated and
    // must not be used.
    ok = ok
        && EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + length, &finalLength)
            == 1;
    if (!ok)
        throw Error(Failure::unableToDecodeData);

    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    // Naming QString as the type makes the decoding run now; decode() itself returns a lazy
    // object, and hasError() would otherwise be asked too early.
    QString text = decoder.decode(plaintext);
    if (decoder.hasError())
        throw Error(Failure::unableToDecodeData);
    return text;
}

QString CryptoHelper::encrypt(const QByteArray& plaintext, const QString& keyBase64)
{
    const QByteArray key = keyBytes(keyBase64);
    // Five bytes of plaintext make a box of 12 + 5 + 16 = 33 bytes, which is 44 base64 characters.
    QByteArray box(kNonceSize + plaintext.size() + kTagSize, Qt::Uninitialized);
    auto* bytes = reinterpret_cast<unsigned char*>(box.data());
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    // The nonce is drawn first, straight into the box, because the later init call reads it from
    // there. A fresh one per call is essential: repeating a nonce under the same key breaks this
    // cipher. The tag exists only after the final step, so it is fetched last.
    const bool ok = context && RAND_bytes(bytes, kNonceSize) == 1
        && EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(
               context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), bytes)
            == 1
        && EVP_EncryptUpdate(context.get(), bytes + kNonceSize, &length,
               reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size()))
            == 1
        && EVP_EncryptFinal_ex(context.get(), bytes + kNonceSize + length, &finalLength) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, bytes + kNonceSize + plaintext.size())
            == 1;
    if (!ok)
        throw Error(Failure::unableToEncodeData);
    return QString::fromLatin1(box.toBase64());
}

} // namespace kalvo
