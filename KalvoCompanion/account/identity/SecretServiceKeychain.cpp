/*
 * Runs one QtKeychain job per call and turns its error into the store's result. The three methods
 * differ in job type and share run(), which starts the job and suspends until it has finished.
 */
#include "SecretServiceKeychain.h"

#include "platform/core/Async.h"

#include <qt6keychain/keychain.h>

namespace kalvo {

namespace {

template <class Job> QCoro::Task<> run(Job& job, const QString& account)
{
    // The job lives in the caller's coroutine frame, so it must not delete itself when finished.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(account);
    job.start();
    co_await platform::waitForSignal(static_cast<QKeychain::Job*>(&job), &QKeychain::Job::finished);
}

} // namespace

QCoro::Task<KeychainStore::ReadResult> SecretServiceKeychain::read(QString service, QString account)
{
    QKeychain::ReadPasswordJob job(service);
    co_await run(job, account);
    if (job.error() == QKeychain::EntryNotFound)
        co_return ReadResult { ReadStatus::notFound, {} };
    if (job.error() != QKeychain::NoError)
        co_return ReadResult { ReadStatus::failed, {} };
    co_return ReadResult { ReadStatus::found, job.textData().toUtf8() };
}

QCoro::Task<bool> SecretServiceKeychain::write(QString service, QString account, QByteArray data)
{
    QKeychain::WritePasswordJob job(service);
    // Values must be UTF-8 text: other bytes would not come back from read() unchanged.
    job.setTextData(QString::fromUtf8(data));
    co_await run(job, account);
    co_return job.error() == QKeychain::NoError;
}

QCoro::Task<bool> SecretServiceKeychain::remove(QString service, QString account)
{
    QKeychain::DeletePasswordJob job(service);
    co_await run(job, account);
    // An entry that is already gone counts as removed.
    co_return job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
}

} // namespace kalvo
