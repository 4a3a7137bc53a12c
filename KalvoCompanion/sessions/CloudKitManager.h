#pragma once

#include "AzureCredentials.h"
#include "SecretRecordSource.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Failure.h"
#include "platform/core/Logger.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// Fetches the sealed language-model settings once per run, opens them and keeps them in memory.
// Used on the main thread.
class CloudKitManager {
public:
    enum class Failure { userID, record, version, secretValues, networkUnavailable };

    using Error = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

    // Waits between query attempts; injectable so tests need not wait.
    using Sleeper = std::function<QCoro::Task<void>(std::chrono::milliseconds, platform::CancelToken)>;

    static constexpr const char* recordType = "SecretValues";
    static constexpr const char* connectionInfoKey = "externalLLMConnectionInfo";
    static constexpr std::chrono::milliseconds retryDelay { 3000 };

    static CloudKitManager& shared();
    // Gives the shared instance its record source and the sealing key (both from configuration).
    static void configureShared(std::shared_ptr<SecretRecordSource> source, QString sealingKey);

    CloudKitManager(std::shared_ptr<SecretRecordSource> source, QString sealingKey, Sleeper sleeper = {});

    std::optional<AzureCredentials> azureCredentials;
    // Sent by the backend client as "x-api-key" for prompt details.
    const QString apiSecret = QStringLiteral("Deprecated");

    // Returns at once when the settings are present. Otherwise queries up to `maxAttempts` times,
    // 3 s apart; throws Error(secretValues) when no query succeeds or no record is usable,
    // CryptoHelper::Error when the value does not open, DecodingError when the plaintext is not
    // the settings, CancellationError when cancelled.
    QCoro::Task<void> fetchSecretValues(int maxAttempts, platform::CancelToken token = {});

private:
    std::shared_ptr<SecretRecordSource> m_source;
    QString m_sealingKey;
    Sleeper m_sleeper;
    platform::Logger m_logger { "CloudKitManager" };
};

} // namespace kalvo
