#pragma once

#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <vector>

namespace kalvo {

// A configuration file naming the local identity provider and backend. The stored login is kept
// per provider host in the session's Secret Service, which tests running at the same time share:
// each test here names the provider by a loopback name no other test uses.
inline QString writeConfiguration(const QString& file, const testing_support::Peer& identity,
    const testing_support::Peer& backend, const QString& identityHost)
{
    const QString issuer = QStringLiteral("http://%1:%2").arg(identityHost).arg(identity.port());
    const QString registered = QStringLiteral("http://127.0.0.1:%1").arg(identity.port());
    QFile out(file);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(
        QStringLiteral(R"({"displayName":"Kalvo Test","backendURLs":{"apiURL":"http://127.0.0.1:%2/"},)"
                       R"("identityService":{"backendURLs":{"authEndpoint":"%1","client_id":"kalvo-companion-test",)"
                       R"("redirect_uri":"%3/callback","scope":"openid profile email offline_access kalvo-api"}}})")
            .arg(issuer)
            .arg(backend.port())
            .arg(registered)
            .toUtf8());
    return file;
}

// The backend peer's record of the requests to `path`.
inline std::vector<nlohmann::json> requestsTo(
    platform::HttpClient& http, const testing_support::Peer& backend, const QString& path)
{
    std::vector<nlohmann::json> found;
    const auto log
        = testing_support::runTask(http.send(platform::HttpRequest::get(backend.url(QStringLiteral("/__requests")))))
              .json();
    for (const auto& request : log) {
        if (request.value("path", "") == path.toStdString())
            found.push_back(request);
    }
    return found;
}

} // namespace kalvo
