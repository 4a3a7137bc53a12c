#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoLiveClientMessage.h"
#include "KalvoLiveServerMessage.h"
#include "LiveAPIClient.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kalvo {

// The live session service of every spoken conversation: the product's live protocol over a
// WebSocket whose URL the product backend hands out per session.
class KalvoLiveAPIClient : public LiveAPIClient {
public:
    using Role = live::Role;
    using ServerMessage = live::ServerMessage;
    using ClientMessage = live::ClientMessage;
    using AvatarState = live::AvatarState;
    using TalkState = live::TalkState;

    // What the client needs of the rest of the program, given by its owner.
    struct Services {
        // The session's socket URL from the product backend (KalvoAPIClient's
        // negotiateLiveWebSocket(for:)); may stop early when the token is cancelled.
        std::function<QCoro::Task<QUrl>(MentorInfoRef mentor, platform::CancelToken token)> negotiateLiveWebSocket;
        // Conversation activity, on the main thread: leave idle mode and restart the idle timer.
        std::function<void()> conversationActivity;
    };

    KalvoLiveAPIClient(MentorInfoRef mentor, LoggingOptions loggingOptions, Services services);

    const MentorInfoRef mentor;
    const QString& responseIdentifier() const { return m_responseIdentifier; }
    const std::optional<QString>& itemIdentifier() const { return m_itemIdentifier; }

    platform::PcmFormat audioFormat() const override;
    platform::PcmFormat serverAudioFormat() const override;

    // Negotiates a fresh URL, then connects to it.
    QCoro::Task<> connect(std::optional<QNetworkRequest> request) override;
    QCoro::Task<> handleMessage(QByteArray message) override;
    QCoro::Task<> sendAudio(QByteArray bytes) override;
    QCoro::Task<> startVideo() override;
    QCoro::Task<> stopVideo() override;
    void sendVideoFrame(const platform::Nv12Frame& frame) override;

private:
    QCoro::Task<> handleDecoded(ServerMessage message);
    static QCoro::Task<> sendFrame(
        std::shared_ptr<KalvoLiveAPIClient> self, QByteArray rgb, int32_t width, int32_t height);
    void conversationActivity();

    Services m_services;
    QString m_responseIdentifier;
    std::optional<QString> m_itemIdentifier;
};

} // namespace kalvo
