/*
 * Keeps the session in memory and its keychain item in step across coroutine suspensions.
 * restore() fixes the account and loads the item once; store() replaces or clears the session.
 * Each store() takes a new generation, and code that resumes checks it before changing m_current.
 */
#include "AISSDKCredentialStore.h"

namespace kalvo {

AISSDKCredentialStore::AISSDKCredentialStore(std::shared_ptr<KeychainStore> keychain)
    : m_keychain(std::move(keychain))
{
}

QString AISSDKCredentialStore::account() const
{
    return m_keychainAccount.value_or(QString::fromLatin1(AISSDKCredentials::defaultKeychainAccount));
}

QCoro::Task<> AISSDKCredentialStore::store(std::optional<AISSDKCredentials> credentials)
{
    // Keeps the object alive while the coroutine is suspended; the store must therefore be owned
    // by a shared_ptr.
    auto self = shared_from_this();
    const uint64_t generation = ++m_generation;
    if (!credentials) {
        m_current.reset();
        m_persisted = true;
        co_await m_keychain->remove(AISSDKCredentials::keychainService(), account());
        co_return;
    }
    QByteArray data;
    try {
        data = platform::json::dumpBytes(platform::json::Json(*credentials));
    } catch (const std::exception&) {
        co_return;
    }
    const bool written = co_await m_keychain->write(AISSDKCredentials::keychainService(), account(), data);
    // If a write at generation 1 is suspended and a sign-out raises the count to 2, the write
    // resumes, sees 1 != 2 and leaves the session cleared.
    if (generation != m_generation)
        co_return;
    // A session the keychain refused is still this run's session; the caller tells the user.
    m_persisted = written;
    m_current = std::move(credentials);
}

QCoro::Task<> AISSDKCredentialStore::restore(std::optional<QString> account)
{
    auto self = shared_from_this();
    if (m_keychainAccount)
        co_return;
    // Set before the first suspension, so a second restore() returns at once even while the read
    // is pending.
    m_keychainAccount = account.value_or(QString::fromLatin1(AISSDKCredentials::defaultKeychainAccount));
    const uint64_t generation = m_generation;
    const auto item = co_await m_keychain->read(AISSDKCredentials::keychainService(), this->account());
    if (item.status != KeychainStore::ReadStatus::found || generation != m_generation)
        co_return;
    std::optional<AISSDKCredentials> decoded;
    try {
        decoded = platform::json::decode<AISSDKCredentials>(item.data);
    } catch (const std::exception&) {
        co_return;
    }
    if (decoded->jwt.expired())
        co_await store(std::nullopt);
    else
        m_current = std::move(decoded);
}

} // namespace kalvo
