#pragma once

#include "SecretRecordSource.h"

namespace kalvo {

// Sealed records given by the configuration file instead of a cloud database (deployments and
// local servers without CloudKit). Answers every query from its list, filtered by key.
class ConfigurationSecretSource : public SecretRecordSource {
public:
    explicit ConfigurationSecretSource(std::vector<SecretValue> records)
        : m_records(std::move(records))
    {
    }

    QCoro::Task<std::vector<SecretValue>> fetchRecords(
        QString recordType, QString key, platform::CancelToken token) override
    {
        (void)recordType;
        token.checkCancelled();
        std::vector<SecretValue> matching;
        for (const auto& record : m_records) {
            if (record.key == key)
                matching.push_back(record);
        }
        co_return matching;
    }

private:
    std::vector<SecretValue> m_records;
};

} // namespace kalvo
