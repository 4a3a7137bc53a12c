#pragma once

#include "AudioBufferQueue.h"
#include "FunctionResponseInfo.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "LiveSessionVocabulary.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/media/Nv12Frame.h"
#include "platform/media/PcmBuffer.h"
#include "platform/net/WebSocketClient.h"

#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kalvo {

// The base of every live spoken session: one WebSocket to a speech backend, the status machine,
// one event stream, reconnection, status-gated sends, the traffic log and the audio path. A
// service subclass says where to connect, how to read a frame and how to send audio and video.
//
// Made with std::make_shared and driven on the main thread; sendAudioBuffer() and
// sendVideoFrame() may be called from any thread. Pending connection jobs keep the client alive.
class LiveAPIClient : public std::enable_shared_from_this<LiveAPIClient> {
public:
    using Service = live::Service;
    using Status = live::Status;
    using EventMetadata = live::EventMetadata;
    using FunctionNames = live::FunctionNames;
    using FunctionResponseInfo = live::FunctionResponseInfo;
    using Event = live::Event;
    using LoggingOptions = live::LoggingOptions;
    using Failure = live::Failure;
    using FailureError = live::FailureError;

    // How failed connections are retried: the first after `initialDelay`, each next one twice as
    // late up to `maximumDelay`; after `maximumAttempts` failures in a row the event stream ends
    // with the last error. An opened socket starts the count afresh.
    struct RetryPolicy {
        std::chrono::milliseconds initialDelay { 500 };
        std::chrono::milliseconds maximumDelay { 8000 };
        int maximumAttempts = 8;
    };

    virtual ~LiveAPIClient();
    LiveAPIClient(const LiveAPIClient&) = delete;
    LiveAPIClient& operator=(const LiveAPIClient&) = delete;

    // The largest message a session accepts: a session event echoes the whole instructions and
    // tools, and a response may carry long transcripts, far beyond the socket's 1 MiB default.
    static constexpr quint64 maximumMessageSize = 16 * 1024 * 1024;

    const Service service;
    const LoggingOptions loggingOptions;
    // Changed only through updateStatus(); immediate subscribers run on the changing thread.
    platform::Published<Status> status { Status::idle };
    // Read by the owner, one consumer. `continuation` is the producer side of the same stream.
    const platform::Channel<Event> events;
    const platform::Channel<Event> continuation;

    bool isSendingVideo() const { return m_isSendingVideo.load(); }
    const platform::Logger& logger() const { return m_logger; }
    const std::shared_ptr<platform::WebSocketClient>& socketClient() const { return m_socketClient; }
    AudioBufferQueue& audioBufferQueue() { return m_audioBufferQueue; }

    // Where to connect; the base connects nowhere.
    virtual QString host() const { return {}; }
    virtual QString path() const { return {}; }
    virtual std::optional<std::map<QString, QString>> queryItems() const { return std::nullopt; }
    virtual std::optional<std::map<QString, QString>> headerFields() const { return std::nullopt; }
    // wss://host/path?query with the header fields and a 60 s time-out; throws
    // ErrorException(WebSocketClient invalidURL) when no URL can be formed.
    QNetworkRequest makeRequest() const;

    // The format microphone audio is sent in, and the format of received speech bytes.
    virtual platform::PcmFormat audioFormat() const { return {}; }
    virtual platform::PcmFormat serverAudioFormat() const { return audioFormat(); }

    // The only status setter: publishes, yields statusChanged and logs, when the value changes.
    void updateStatus(Status newStatus);

    // Starts a connection job after `delay` and returns at once.
    void startConnection(std::chrono::milliseconds delay);
    // One connection, alive until its socket ends. The request is made by makeRequest() when
    // none is given.
    virtual QCoro::Task<> connect(std::optional<QNetworkRequest> request);
    // Retries, or ends the session when it was being ended.
    void handleConnectionError(std::exception_ptr error);
    // Ends the session: `cancelling`, video stopped, socket closed (1001), then the stream ends.
    void disconnect();

    // The status-gated send of one message: dropped while disconnected, refused (invalidStatus)
    // unless connected, preparing, ready or cancelling with a socket.
    template <platform::EncodableEvent Message> QCoro::Task<> send(Message message)
    {
        const Status current = status.value();
        if (current == Status::disconnected)
            co_return;
        auto socket = m_socketClient;
        if (!socket || !isSendingStatus(current))
            throw platform::ErrorException(
                platform::WebSocketClient::error(platform::WebSocketClient::Failure::invalidStatus));
        auto sending = socket->send(message);
        const QByteArray bytes = co_await std::move(sending);
        logMessage(bytes, false);
    }

    // Writes one message to the debug log as the logging options say.
    void logMessage(const QByteArray& message, bool isIncoming) const;

    // Service operations; the base does nothing.
    virtual QCoro::Task<> handleMessage(QByteArray message);
    virtual QCoro::Task<> configureSession(MentorInfoRef mentor, QString prompt);
    virtual QCoro::Task<> sendAudio(QByteArray bytes);
    virtual QCoro::Task<> startVideo();
    virtual QCoro::Task<> stopVideo();
    virtual void sendVideoFrame(const platform::Nv12Frame& frame);

    // Hands one microphone buffer over; sent (in order) only while `ready`.
    void sendAudioBuffer(platform::PcmBuffer buffer);

    void setRetryPolicy(RetryPolicy policy) { m_retryPolicy = policy; }

    // Sends no further event and marks the session over (status disconnected).
    void finishSession(std::exception_ptr error = nullptr);

    static bool isSendingStatus(Status status);

protected:
    LiveAPIClient(Service service, LoggingOptions loggingOptions, const char* typeName = "LiveAPIClient");

    void setSendingVideo(bool sending) { m_isSendingVideo.store(sending); }
    // Runs `work` on the thread the client lives on, unless the client is gone by then.
    void runOnOwnerThread(std::function<void(LiveAPIClient&)> work);
    const platform::CancelToken& connectionToken() const { return m_connectionToken; }

private:
    static QCoro::Task<> runConnection(
        std::shared_ptr<LiveAPIClient> self, std::chrono::milliseconds delay, platform::CancelToken token);
    static QCoro::Task<> runDisconnect(std::shared_ptr<LiveAPIClient> self);
    static QCoro::Task<> pumpMicrophone(
        std::weak_ptr<LiveAPIClient> weak, platform::Channel<platform::PcmBuffer> buffers, platform::CancelToken token);
    void socketDidOpen();

    platform::Logger m_logger;
    std::unique_ptr<QObject> m_context;
    std::shared_ptr<platform::WebSocketClient> m_socketClient;
    AudioBufferQueue m_audioBufferQueue;
    std::atomic<bool> m_isSendingVideo { false };
    std::recursive_mutex m_statusMutex;
    RetryPolicy m_retryPolicy;
    int m_failedAttempts = 0;
    bool m_isConnectionPending = false;
    bool m_isReading = false;
    platform::CancelToken m_connectionToken;
    platform::Channel<platform::PcmBuffer> m_microphoneBuffers;
    platform::CancelToken m_microphoneToken;
    std::atomic<bool> m_isMicrophonePumpStarted { false };
};

} // namespace kalvo
