#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kalvo {

// One secret value per (service, account). Implementations: SecretServiceKeychain, and fakes in tests.
class KeychainStore {
public:
    enum class ReadStatus { found, notFound, failed };
    struct ReadResult {
        ReadStatus status = ReadStatus::failed;
        QByteArray data;
    };

    virtual ~KeychainStore() = default;
    virtual QCoro::Task<ReadResult> read(QString service, QString account) = 0;
    // Replaces an existing value. True on success.
    virtual QCoro::Task<bool> write(QString service, QString account, QByteArray data) = 0;
    // True when the item is gone afterwards (a missing item is no error).
    virtual QCoro::Task<bool> remove(QString service, QString account) = 0;
};

} // namespace kalvo
