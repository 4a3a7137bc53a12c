#pragma once

#include "AzureCredentials.h"
#include "LiveAPIClient.h"
#include "OpenAI/ServerEvent.h"
#include "OpenAI/Tool.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace kalvo {

// The live session service for the realtime speech model on an Azure OpenAI deployment: the
// base client's status machine and audio path over the realtime event protocol.
class RealtimeAPIClient : public LiveAPIClient {
public:
    // The deployment to talk to. Host and key come from configuration; nothing is built in.
    struct Configuration {
        QString host;
        QString apiKey;
        QString apiVersion = QStringLiteral("2024-10-01-preview");
        QString deployment = QStringLiteral("standard-gpt-4o-realtime-preview-2024-10-01-dev");
    };
    // The chat-completions settings, when they can be had (fetched with three attempts).
    using CredentialsProvider = std::function<QCoro::Task<std::optional<AzureCredentials>>()>;

    RealtimeAPIClient(LoggingOptions loggingOptions, Configuration configuration, CredentialsProvider credentials = {});

    // Appended to the prompt when text generation is available.
    static const QString functionNote;
    // The four function tools offered to the model, in order.
    static std::vector<OpenAI::Tool> sessionTools();

    QString host() const override { return m_configuration.host; }
    QString path() const override { return QStringLiteral("/openai/realtime"); }
    std::optional<std::map<QString, QString>> queryItems() const override;
    std::optional<std::map<QString, QString>> headerFields() const override;
    platform::PcmFormat audioFormat() const override;
    platform::PcmFormat serverAudioFormat() const override;

    QCoro::Task<> handleMessage(QByteArray message) override;
    // Fails with FailureError(missingMentorVoice) before anything changes when the companion
    // has no realtime voice.
    QCoro::Task<> configureSession(MentorInfoRef mentor, QString prompt) override;
    QCoro::Task<> sendAudio(QByteArray bytes) override;

private:
    QCoro::Task<> handleEvent(OpenAI::ServerEvent event);

    Configuration m_configuration;
    CredentialsProvider m_credentials;
};

} // namespace kalvo
