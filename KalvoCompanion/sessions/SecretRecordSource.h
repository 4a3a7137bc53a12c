#pragma once

#include "platform/core/CancelToken.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <vector>

namespace kalvo {

// One "SecretValues" record: the secret's name and its sealed value.
struct SecretValue {
    QString key;
    QString value;
};

// Where the sealed settings records come from. A query either returns the usable records (those
// with a string "key" and "value", in the source's order) or throws SecretRecordSource::Error.
class SecretRecordSource {
public:
    enum class Failure { networkUnavailable, queryFailed };

    class Error : public std::exception {
    public:
        Error(Failure failure, QString detail)
            : failure(failure)
            , detail(std::move(detail))
        {
        }
        const char* what() const noexcept override { return "secret record query failed"; }
        Failure failure;
        QString detail;
    };

    virtual ~SecretRecordSource() = default;

    // Records of `recordType` whose "key" field equals `key`.
    virtual QCoro::Task<std::vector<SecretValue>> fetchRecords(
        QString recordType, QString key, platform::CancelToken token)
        = 0;
};

} // namespace kalvo
