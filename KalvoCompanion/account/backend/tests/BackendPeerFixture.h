/*
 * Lets backend tests talk real HTTP to a local peer process while credentials, analytics and
 * downloads are replaced by in-memory fakes. BackendPeerTest prepares a clean peer, a private
 * cache folder and a signed-in account; a test then scripts replies with respond, runs the code
 * under test and inspects the peer's request log or the recorded calls. The peer is shared by the
 * tests of the program, so the reset in SetUp is what keeps one test's replies and requests out of
 * the next.
 */
#pragma once

#include "KalvoCompanion/account/backend/BackendServices.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "platform/core/Json.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace kalvo::backend_test {

struct FakeCredentials : CredentialsProvider {
    // Handed out as it stands at each call, so a test can sign out halfway by resetting it.
    std::optional<Credentials> value;
    std::optional<Credentials> credentials() const override { return value; }
    // Pass std::nullopt for an account that belongs to no organization.
    static std::optional<Credentials> signedIn(std::optional<QString> organization = QString("org-1"))
    {
        return Credentials { QStringLiteral("access-token-1"), std::move(organization), QStringLiteral("user-1") };
    }
};

struct RecordingAnalytics : AnalyticsTracking {
    std::vector<std::pair<QString, QVariantMap>> events;
    std::vector<std::pair<QString, QVariant>> properties;
    void track(const QString& event, const QVariantMap& values) override { events.emplace_back(event, values); }
    void setUserProperty(const QString& name, const QVariant& value) override { properties.emplace_back(name, value); }
};

struct RecordingDownloads : MentorDownloadQueue {
    QStringList enqueued;
    QStringList cancelled;
    void enqueue(const MentorInfoRef& mentor, bool) override { enqueued << mentor->details.mentorId; }
    void cancelDownload(const MentorInfoRef& mentor) override { cancelled << mentor->details.mentorId; }
};

// One backend peer for the whole test program, started on first use.
inline testing_support::Peer& backendPeer()
{
    // A static pointer is initialized once, on the first call, and has no destructor, so the Peer
    // object isn't destroyed at program exit.
    static auto* peer = new testing_support::Peer(testing_support::Peer::peersDirectory() + "/backend/server.py");
    return *peer;
}

struct PeerControl {
    static QUrl baseURL() { return backendPeer().url("/"); }

    static nlohmann::json control(const QString& path, const nlohmann::json& body)
    {
        auto request = platform::HttpRequest::post(backendPeer().url(path));
        request.setJsonBody(body);
        return testing_support::runTask(platform::HttpClient::shared().send(request)).json();
    }
    // Makes `method path` answer with `reply` (status, body, content_type, delay_ms, chunks, times).
    static void respond(const char* method, const char* path, nlohmann::json reply)
    {
        // The arguments replace members named "method" or "path" that the reply may already hold.
        reply["method"] = method;
        reply["path"] = path;
        control("/__backend/respond", reply);
    }
    // The request log and the scripted replies are cleared by separate requests; a test that needs
    // just a fresh log can send /__reset alone.
    static void resetPeer()
    {
        control("/__reset", nlohmann::json::object());
        control("/__backend/clear", nlohmann::json::object());
    }
    static nlohmann::json requests()
    {
        return testing_support::runTask(
            platform::HttpClient::shared().send(platform::HttpRequest::get(backendPeer().url("/__requests"))))
            .json();
    }
    static nlohmann::json lastRequest()
    {
        const auto all = requests();
        return all.empty() ? nlohmann::json() : all.back();
    }
    static bool hasHeader(const nlohmann::json& request, const char* name) { return !header(request, name).isNull(); }
    // Compares names without regard to case, as HTTP does. A null QString means the header is
    // absent, which hasHeader relies on. The request must be a logged one: the null JSON that
    // lastRequest returns for an empty log has no "headers" to look up.
    static QString header(const nlohmann::json& request, const char* name)
    {
        for (auto it = request["headers"].begin(); it != request["headers"].end(); ++it) {
            if (QString::fromStdString(it.key()).compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return QString::fromStdString(it.value().get<std::string>());
        }
        return QString();
    }
};

// Each test starts from a clean request log and no scripted replies, with its own cache folder.
class BackendPeerTest : public testing_support::TempDirTest, public PeerControl {
protected:
    // A derived fixture must call this before it builds a manager, so that the manager meets the
    // temporary cache folder and a reset peer.
    void SetUp() override
    {
        ASSERT_TRUE(backendPeer().isRunning());
        m_oldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path().toUtf8());
        resetPeer();
        credentials.value = FakeCredentials::signedIn();
    }
    void TearDown() override { qputenv("XDG_CACHE_HOME", m_oldCache); }

    // A manager environment against the peer, signed in, without built-in companions.
    kalvo::MentorAPIManager::Environment peerEnvironment()
    {
        kalvo::MentorAPIManager::Environment environment;
        environment.baseURL = baseURL();
        // A pointer to the fixture's member, so a manager built from this environment must not
        // outlive the test.
        environment.credentials = &credentials;
        environment.builtInMentorsPath.clear();
        return environment;
    }

    FakeCredentials credentials;
    RecordingAnalytics analytics;
    RecordingDownloads downloads;

private:
    QByteArray m_oldCache;
};

} // namespace kalvo::backend_test
