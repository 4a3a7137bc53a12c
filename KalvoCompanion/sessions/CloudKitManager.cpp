/*
 * Obtains the language-model settings by querying a record source, decrypting the first record's
 * value and decoding the plaintext as JSON. The result is cached in azureCredentials, which also
 * serves as the "already done" mark for later calls. The shared instance starts without a source,
 * so configureShared() has to run before its first fetch can succeed.
 */
#include "CloudKitManager.h"

#include "CryptoHelper.h"
#include "platform/core/Async.h"

namespace kalvo {

namespace {

QCoro::Task<void> monotonicSleep(std::chrono::milliseconds duration, platform::CancelToken token)
{
    co_await platform::sleepFor(duration, token);
}

} // namespace

const char* caseName(CloudKitManager::Failure failure)
{
    switch (failure) {
    case CloudKitManager::Failure::userID:
        return "userID";
    case CloudKitManager::Failure::record:
        return "record";
    case CloudKitManager::Failure::version:
        return "version";
    case CloudKitManager::Failure::secretValues:
        return "secretValues";
    case CloudKitManager::Failure::networkUnavailable:
        return "networkUnavailable";
    }
    return "CloudKitManager.Failure";
}

CloudKitManager& CloudKitManager::shared()
{
    static CloudKitManager manager(nullptr, QString());
    return manager;
}

// Settings already fetched stay in memory, so a later fetchSecretValues() returns them without
// using the new source or key.
void CloudKitManager::configureShared(std::shared_ptr<SecretRecordSource> source, QString sealingKey)
{
    auto& manager = shared();
    manager.m_source = std::move(source);
    manager.m_sealingKey = std::move(sealingKey);
}

CloudKitManager::CloudKitManager(std::shared_ptr<SecretRecordSource> source, QString sealingKey, Sleeper sleeper)
    : m_source(std::move(source))
    , m_sealingKey(std::move(sealingKey))
    , m_sleeper(sleeper ? std::move(sleeper) : Sleeper(monotonicSleep))
{
}

QCoro::Task<void> CloudKitManager::fetchSecretValues(int maxAttempts, platform::CancelToken token)
{
    if (azureCredentials)
        co_return;

    std::optional<std::vector<SecretValue>> records;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        try {
            if (!m_source)
                throw SecretRecordSource::Error(
                    SecretRecordSource::Failure::queryFailed, QStringLiteral("no record source configured"));
            records = co_await m_source->fetchRecords(
                QString::fromLatin1(recordType), QString::fromLatin1(connectionInfoKey), token);
            // An empty list ends the loop too: a retry follows a thrown SecretRecordSource::Error,
            // not a reply without records.
            break;
        } catch (const SecretRecordSource::Error& error) {
            m_logger.logError(QStringLiteral("Sealed settings query failed (attempt %1 of %2): %3")
                                  .arg(attempt + 1)
                                  .arg(maxAttempts)
                                  .arg(error.detail));
        }
        // With maxAttempts 3 this waits after attempts 1 and 2, and the third failure falls
        // through at once.
        if (attempt < maxAttempts - 1)
            co_await m_sleeper(retryDelay, token);
    }
    // Checked before the result, so a cancelled fetch is reported as cancelled and not as
    // Failure::secretValues.
    token.checkCancelled();
    if (!records || records->empty())
        throw Error(Failure::secretValues);

    // The cache is assigned last: if decrypt() or decode() throws, it stays empty and the next
    // call queries again.
    const QString plaintext = CryptoHelper::decrypt(records->front().value, m_sealingKey);
    const QByteArray bytes = plaintext.toUtf8();
    azureCredentials = platform::json::decode<AzureCredentials>(bytes);
}

} // namespace kalvo
