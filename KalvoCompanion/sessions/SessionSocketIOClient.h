#pragma once

#include "SessionSocketMessages.h"
#include "platform/core/Channel.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/net/SocketIOClient.h"

#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kalvo {

// The Socket.IO connection that accompanies one companion session: readiness, file summaries
// and errors come in; transcript lines and summary requests go out. Main thread only.
class SessionSocketIOClient {
public:
    using SocketReady = sessionsocket::SocketReady;
    using SocketError = sessionsocket::SocketError;
    using ScriptUpdate = sessionsocket::ScriptUpdate;
    using SummaryRequestInfo = sessionsocket::SummaryRequestInfo;
    using SendableSocketObject = sessionsocket::SendableSocketObject;

    struct SuggestedMentors {
        std::vector<QString> mentors;
    };
    struct FileSummary {
        QString text;
    };
    struct Connected { };
    using ContinuationStreamEvents = std::variant<SuggestedMentors, FileSummary, Connected>;

    // The client's own error: the connection could not be made or was lost for good.
    class Failure : public std::exception {
    public:
        enum class Kind { disconnected };
        explicit Failure(QString text)
            : text(std::move(text))
            , m_what(this->text.toStdString())
        {
        }
        const char* what() const noexcept override { return m_what.c_str(); }
        Kind kind = Kind::disconnected;
        QString text;

    private:
        std::string m_what;
    };

    // What the connection needs of the signed-in user.
    struct Credentials {
        QString accessToken;
        std::optional<QString> organizationId;
    };
    using CredentialsProvider = std::function<std::optional<Credentials>()>;

    // The server URL: "wss://<backend host>/socket/" for the deployment; set once from the
    // configuration at start-up.
    static QUrl socketURL();
    static void setSocketURL(const QUrl& url);

    explicit SessionSocketIOClient(CredentialsProvider credentials, QUrl serverURL = socketURL());
    ~SessionSocketIOClient();

    void connect();
    void disconnect();
    void requestFileSummary(const QString& fileId, const QString& personaId);
    void updateTranscript(const QString& content, ScriptUpdate::Role role, const QString& mentorId);

    bool isConnected() const { return m_isConnected; }
    platform::Channel<ContinuationStreamEvents> messages() const { return m_messages; }
    platform::SocketIOClient* socket() const { return m_socket.get(); }

    // The lookup of a "response_type" text: one of the four known, else nothing.
    enum class ResponseType { socketReady, suggestedMentors, fileSummary, socketError };
    static std::optional<ResponseType> responseType(const QString& text);

private:
    void registerHandlers();
    void handleMessageEvent(const nlohmann::json& data);
    void sendObject(const SendableSocketObject& object);

    CredentialsProvider m_credentials;
    QUrl m_serverURL;
    bool m_isConnected = false;
    platform::Channel<ContinuationStreamEvents> m_messages;
    std::unique_ptr<platform::SocketIOClient> m_socket; // also stands for the manager
    platform::Logger m_logger { "SessionSocketIOClient" };
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo
