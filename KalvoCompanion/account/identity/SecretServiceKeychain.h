#pragma once

#include "KeychainStore.h"

namespace kalvo {

// The desktop's Secret Service (gnome-keyring, KWallet) through QtKeychain. Values are stored as
// text items; the insecure plain-file fallback is off.
class SecretServiceKeychain : public KeychainStore {
public:
    QCoro::Task<ReadResult> read(QString service, QString account) override;
    QCoro::Task<bool> write(QString service, QString account, QByteArray data) override;
    QCoro::Task<bool> remove(QString service, QString account) override;
};

} // namespace kalvo
