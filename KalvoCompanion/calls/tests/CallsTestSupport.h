#pragma once

#include "KalvoCompanion/account/backend/BackendServices.h"
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "platform/core/Json.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

namespace kalvo::calls_test {

// The signalling relay, one per test program.
inline testing_support::Peer& relayPeer()
{
    static auto* peer = new testing_support::Peer(testing_support::Peer::peersDirectory() + "/relay/server.py");
    return *peer;
}

inline nlohmann::json relayControl(const QString& path, const nlohmann::json& body)
{
    auto request = platform::HttpRequest::post(relayPeer().url(path));
    request.setJsonBody(body);
    return testing_support::runTask(platform::HttpClient::shared().send(request)).json();
}

// What the relay saw, optionally only one event kind of one user.
inline std::vector<nlohmann::json> relayLog(const std::string& event = {}, const std::string& user = {})
{
    const auto all = testing_support::runTask(
        platform::HttpClient::shared().send(platform::HttpRequest::get(relayPeer().url("/__relay/log"))))
                         .json();
    std::vector<nlohmann::json> entries;
    for (const auto& entry : all) {
        if ((event.empty() || entry.at("event") == event) && (user.empty() || entry.at("user") == user))
            entries.push_back(entry);
    }
    return entries;
}

// Frames the relay received from `user`, parsed.
inline std::vector<nlohmann::json> relayFramesFrom(const std::string& user)
{
    std::vector<nlohmann::json> frames;
    for (const auto& entry : relayLog("recv", user))
        frames.push_back(nlohmann::json::parse(entry.at("frame").get<std::string>()));
    return frames;
}

// Signs every backend request in as the user whose id is the token.
struct TokenCredentials : CredentialsProvider {
    QString token;
    explicit TokenCredentials(QString token)
        : token(std::move(token))
    {
    }
    std::optional<Credentials> credentials() const override { return Credentials { token, std::nullopt, token }; }
};

// A backend client of the relay signed in as `user`.
struct RelayBackend {
    explicit RelayBackend(const QString& user)
        : credentials(user)
        , api(KalvoAPIClient::Dependencies { relayPeer().url("/"), &credentials })
    {
    }
    TokenCredentials credentials;
    KalvoAPIClient api;
};

// Collects the log lines of every category while alive; debug lines are switched on.
class LogCapture {
public:
    LogCapture()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("com.orbisk.*.debug=true"));
        current() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    bool contains(const QString& text) const { return !lines().filter(text).isEmpty(); }
    int count(const QString& text) const { return static_cast<int>(lines().filter(text).size()); }
    // Lines of one level (QtCriticalMsg: errors and faults) holding `text`, optionally only of the
    // logger of one type ("WebRTCSocketClient").
    int count(const QString& text, QtMsgType type, const char* typeName = nullptr) const
    {
        QMutexLocker lock(&m_mutex);
        int found = 0;
        for (qsizetype i = 0; i < m_lines.size(); ++i) {
            const auto& [level, category] = m_levels[size_t(i)];
            const bool ofType = !typeName || category.endsWith(QByteArray(".") + typeName);
            found += level == type && ofType && m_lines[i].contains(text) ? 1 : 0;
        }
        return found;
    }

private:
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (auto* capture = current()) {
            QMutexLocker lock(&capture->m_mutex);
            capture->m_lines << message;
            capture->m_levels.emplace_back(type, QByteArray(context.category ? context.category : ""));
        }
    }
    mutable QMutex m_mutex;
    QStringList m_lines;
    // Each line's level and category.
    std::vector<std::pair<QtMsgType, QByteArray>> m_levels;
    QtMessageHandler m_previous = nullptr;
};

} // namespace kalvo::calls_test
