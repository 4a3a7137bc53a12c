#pragma once

#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <nlohmann/json.hpp>

namespace kalvo::catalog_test {

// The shared backend peer, started once for the test program; it plays the content host.
inline testing_support::Peer& catalogPeer()
{
    static auto* peer = new testing_support::Peer(testing_support::Peer::peersDirectory() + "/backend/server.py");
    return *peer;
}

inline platform::HttpResponse peerPost(const QString& path, const QByteArray& body = {})
{
    auto request = platform::HttpRequest::post(catalogPeer().url(path));
    request.body = body;
    return testing_support::runTask(platform::HttpClient::shared().send(request));
}

inline void resetCatalogPeer()
{
    peerPost(QStringLiteral("/__reset"));
    peerPost(QStringLiteral("/__catalog/clear"));
}

inline void setCatalogFile(const QString& name, const QByteArray& body)
{
    peerPost(QStringLiteral("/__catalog/file/") + name, body);
}

inline void setVideo(const QString& name, const QByteArray& body)
{
    peerPost(QStringLiteral("/__catalog/video/") + name, body);
}

// The paths of the requests the peer has seen since the last reset.
inline QStringList requestedPaths()
{
    const auto log = testing_support::runTask(
        platform::HttpClient::shared().send(platform::HttpRequest::get(catalogPeer().url("/__requests"))))
                         .json();
    QStringList paths;
    for (const auto& entry : log)
        paths << QString::fromStdString(entry["path"].get<std::string>());
    return paths;
}

} // namespace kalvo::catalog_test
