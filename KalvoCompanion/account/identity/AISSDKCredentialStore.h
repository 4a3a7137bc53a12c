#pragma once

#include "AISSDKCredentials.h"
#include "KeychainStore.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kalvo {

// The current credentials in memory and their keychain item: the only writer of both. Used on
// the main thread.
class AISSDKCredentialStore : public std::enable_shared_from_this<AISSDKCredentialStore> {
public:
    explicit AISSDKCredentialStore(std::shared_ptr<KeychainStore> keychain);

    const std::optional<AISSDKCredentials>& current() const { return m_current; }
    const std::optional<QString>& keychainAccount() const { return m_keychainAccount; }
    // The account in use: the set one, or "orbisk-account".
    QString account() const;

    // With credentials: write the item and make them current. When the keychain cannot take
    // them (no Secret Service on the desktop) they stay current for this run only and
    // isPersisted() turns false. With nothing: clear the current credentials at once and remove
    // the item.
    QCoro::Task<> store(std::optional<AISSDKCredentials> credentials);
    // False while the current credentials live only in memory (their write failed).
    bool isPersisted() const { return m_persisted; }

    // Once per store: fix the account, load the item, drop it when its access token has expired,
    // else make it current. An item that no longer decodes stays where it is.
    QCoro::Task<> restore(std::optional<QString> account);

private:
    std::shared_ptr<KeychainStore> m_keychain;
    std::optional<AISSDKCredentials> m_current;
    std::optional<QString> m_keychainAccount;
    // Bumped by every store(): a slower write never overwrites a later store's outcome.
    uint64_t m_generation = 0;
    bool m_persisted = true;
};

} // namespace kalvo
