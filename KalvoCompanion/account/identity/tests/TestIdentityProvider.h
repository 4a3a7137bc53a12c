#pragma once

#include "KalvoCompanion/account/identity/KeychainStore.h"
#include "platform/core/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QProcess>
#include <QString>

#include <map>
#include <utility>

namespace kalvo::identity_testing {

// An unsigned JWT with the given claims (the client never checks signatures).
inline QString makeJWT(const platform::json::Json& claims)
{
    auto part = [](const platform::json::Json& j) {
        return QString::fromLatin1(QByteArray::fromStdString(j.dump()).toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    // The third part is fixed text, there so that the token has the three dot-separated parts of a
    // JWT.
    return part({ { "alg", "none" }, { "typ", "JWT" } }) + '.' + part(claims) + QStringLiteral(".c2ln");
}

inline qint64 secondsFromNow(qint64 seconds)
{
    // A negative count gives a time in the past, as an expired token needs.
    return QDateTime::currentSecsSinceEpoch() + seconds;
}

// A token endpoint reply.
inline platform::json::Json tokenReply(const QString& accessToken, const char* refreshToken = "refresh-1")
{
    platform::json::Json reply { { "access_token", accessToken.toStdString() }, { "expires_in", 3600 },
        { "token_type", "Bearer" }, { "scope", "openid kalvo-api" } };
    // Passing nullptr leaves the key out altogether, unlike an empty text, which would still be
    // sent.
    if (refreshToken)
        reply["refresh_token"] = refreshToken;
    return reply;
}

// An in-memory keychain with switches for failures.
class FakeKeychain : public KeychainStore {
public:
    std::map<std::pair<QString, QString>, QByteArray> items;
    bool failWrites = false;
    bool failReads = false;
    int writes = 0;
    int removals = 0;

    QCoro::Task<ReadResult> read(QString service, QString account) override
    {
        // Tested before the lookup, so a stored item also reads as failed and a test can tell that
        // apart from notFound.
        if (failReads)
            co_return ReadResult { ReadStatus::failed, {} };
        auto it = items.find({ service, account });
        if (it == items.end())
            co_return ReadResult { ReadStatus::notFound, {} };
        co_return ReadResult { ReadStatus::found, it->second };
    }
    QCoro::Task<bool> write(QString service, QString account, QByteArray data) override
    {
        // Counted before the switch is tested, so a refused write counts too, and it leaves the
        // earlier data in place.
        ++writes;
        if (failWrites)
            co_return false;
        items[{ service, account }] = data;
        co_return true;
    }
    QCoro::Task<bool> remove(QString service, QString account) override
    {
        // Removing an absent item also counts and succeeds.
        ++removals;
        items.erase({ service, account });
        co_return true;
    }
};

// secret-tool's view of a QtKeychain item: its text, or nothing when absent.
inline std::optional<QByteArray> secretToolLookup(const QString& service, const QString& account)
{
    QProcess process;
    process.start(QStringLiteral("secret-tool"),
        { QStringLiteral("lookup"), QStringLiteral("server"), service, QStringLiteral("user"), account });
    // A tool that cannot start, takes over ten seconds or exits with an error gives nothing as
    // well, so an empty result alone does not prove the item absent.
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

} // namespace kalvo::identity_testing
