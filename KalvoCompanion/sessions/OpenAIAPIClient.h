#pragma once

#include "AzureCredentials.h"
#include "platform/core/Async.h"
#include "platform/core/Channel.h"
#include "platform/core/Json.h"
#include "platform/core/Logger.h"
#include "platform/net/HttpClient.h"

#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// Streams one chat completion from the public OpenAI endpoint or an Azure OpenAI deployment,
// retrying failed attempts with a growing wait. One stream at a time per client.
class OpenAIAPIClient {
public:
    using AzureCredentials = kalvo::AzureCredentials;

    struct ServiceType {
        enum class Kind { openAI, azure };
        Kind kind = Kind::openAI;
        QString apiKey; // openAI
        std::optional<AzureCredentials> azure; // azure

        static ServiceType openAI(QString key) { return { Kind::openAI, std::move(key), std::nullopt }; }
        static ServiceType azureService(AzureCredentials credentials)
        {
            return { Kind::azure, {}, std::move(credentials) };
        }
    };

    class Message {
    public:
        enum class Roles { system, user, assistant };
        Message(Roles role, QString content);
        QUuid id;
        QString content;
        Roles role;
    };

    struct Response {
        enum class Kind { currentToken, finished, canceled, retry };
        Kind kind;
        QString text;
        bool operator==(const Response&) const = default;
    };

    class OpenAIError : public std::exception {
    public:
        enum class Kind { error, busy, cancelled };
        OpenAIError(Kind kind, QString message = {});
        static OpenAIError error(QString message) { return OpenAIError(Kind::error, std::move(message)); }
        QString description() const;
        const char* what() const noexcept override { return m_what.c_str(); }
        Kind kind;
        QString message;

    private:
        std::string m_what;
    };

    class ContentFilterError : public std::exception {
    public:
        explicit ContentFilterError(QStringList reasons);
        QString description() const;
        static QString recoverySuggestion();
        const char* what() const noexcept override { return m_what.c_str(); }
        QStringList reasons;

    private:
        std::string m_what;
    };

    struct StreamableContent {
        std::optional<QString> content;
    };
    struct StreamableChoices {
        std::optional<StreamableContent> delta;
        std::optional<int> index;
        std::optional<QString> finishReason;
    };
    struct CompletionStreamableResponse {
        std::optional<QString> id;
        std::optional<QString> object;
        std::optional<double> created;
        std::optional<QString> model;
        std::optional<std::vector<StreamableChoices>> choices;
    };

    // Waits between attempts; injectable so tests need not wait.
    using Sleeper = std::function<QCoro::Task<void>(std::chrono::milliseconds, platform::CancelToken)>;

    struct Options {
        QUrl openAIBaseURL = QUrl(QStringLiteral("https://api.openai.com"));
        platform::HttpClient* http = nullptr; // default: HttpClient::shared()
        Sleeper sleeper; // default: a real timer
    };

    explicit OpenAIAPIClient(ServiceType service);
    OpenAIAPIClient(ServiceType service, Options options);
    ~OpenAIAPIClient();

    // Returns at once; the steps arrive on the stream, which ends after `finished` or with an
    // OpenAIError / ContentFilterError.
    platform::Channel<Response> streamChatCompletion(const std::vector<Message>& messages, float temperature);

    // Stops the running stream: it ends with OpenAIError(cancelled).
    void cancel();

    QString model() const;
    QString tokensResult() const;
    const ServiceType& service() const { return m_service; }
    QUrl requestURL() const;

    // The names of the content-filter reasons flagged in an Azure error body, in fixed order;
    // nothing when the body holds no such result.
    static std::optional<QStringList> contentFilterReasons(const QByteArray& body);
    // One line of the event stream: nothing for a line that carries no chunk, "[DONE]" ends.
    enum class LineKind { skip, done, chunk };
    static LineKind classifyLine(const QByteArray& line, CompletionStreamableResponse* chunk);

    static constexpr int maxAttempts = 5;

private:
    struct State;
    static QCoro::Task<> performRequest(std::shared_ptr<State> state, platform::HttpRequest request,
        platform::Channel<Response> stream, platform::CancelToken token);

    ServiceType m_service;
    Options m_options;
    std::shared_ptr<State> m_state;
    platform::CancelToken m_currentTask;
};

void from_json(const platform::json::Json& j, OpenAIAPIClient::StreamableContent& value);
void from_json(const platform::json::Json& j, OpenAIAPIClient::StreamableChoices& value);
void from_json(const platform::json::Json& j, OpenAIAPIClient::CompletionStreamableResponse& value);

} // namespace kalvo
