/*
 * Runs one spoken session over a WebSocket: it asks the backend for a socket URL, connects to it,
 * and turns incoming frames into session events and queued audio. A frame goes from handleMessage
 * through ServerMessage::decode to handleDecoded, which sends events on continuation or hands
 * audio to audioBufferQueue(). Audio is tagged with the response and talk ids kept from earlier
 * frames, so the order of frames matters. Outgoing audio and video are wrapped as ClientMessage
 * values, and video frames pass only while the status is ready and video has been started.
 */
#include "KalvoLiveAPIClient.h"

#include "KalvoCompanion/audio/AudioFormats.h"
#include "platform/core/Async.h"

#include <QUuid>

namespace kalvo {

namespace {

using platform::detach;

} // namespace

// In mentor(std::move(mentor)) the outer name is the member and the inner one is the parameter.
KalvoLiveAPIClient::KalvoLiveAPIClient(MentorInfoRef mentor, LoggingOptions loggingOptions, Services services)
    : LiveAPIClient(Service::kalvo, loggingOptions, "KalvoLiveAPIClient")
    , mentor(std::move(mentor))
    , m_services(std::move(services))
{
}

platform::PcmFormat KalvoLiveAPIClient::audioFormat() const
{
    return speechWireAudioFormat16k();
}
platform::PcmFormat KalvoLiveAPIClient::serverAudioFormat() const
{
    return speechWireAudioFormat16k();
}

// The request argument is ignored, because the URL has to come from the backend.
QCoro::Task<> KalvoLiveAPIClient::connect(std::optional<QNetworkRequest>)
{
    // Calling an empty std::function would throw std::bad_function_call, so a missing service is
    // reported as an invalid URL instead.
    if (!m_services.negotiateLiveWebSocket)
        throw platform::ErrorException(
            platform::WebSocketClient::error(platform::WebSocketClient::Failure::invalidURL));
    auto negotiating = m_services.negotiateLiveWebSocket(mentor, connectionToken());
    const QUrl url = co_await std::move(negotiating);
    // Ended while the backend was asked: do not open a socket for a finished session.
    if (status.value() == Status::cancelling) {
        finishSession();
        co_return;
    }
    QNetworkRequest request(url);
    // In milliseconds: 60000 is one minute.
    request.setTransferTimeout(60000);
    // The qualified name is needed: a plain connect(request) would dispatch back to this override
    // and negotiate again without end.
    auto connecting = LiveAPIClient::connect(request);
    co_await std::move(connecting);
}

QCoro::Task<> KalvoLiveAPIClient::handleMessage(QByteArray message)
{
    logMessage(message, true);
    // Stays empty when decoding throws one of the exceptions caught below, so such a frame is
    // logged and then skipped.
    std::optional<ServerMessage> decoded;
    try {
        decoded = ServerMessage::decode(message);
    } catch (const ServerMessage::Failure& failure) {
        if (failure.unsupportedEvent)
            logger().logFault(
                QStringLiteral("Failed to decode server message with event: ") + *failure.unsupportedEvent);
        else
            logger().logFault(
                QStringLiteral("Failed to decode server message. Entry 'event' is missing or has wrong type."));
    } catch (const std::exception& error) {
        logger().logFault(QStringLiteral("unsupported message: ") + QString::fromUtf8(error.what()));
    }
    // Handled outside the try block, so an exception from the handling reaches the awaiting caller
    // and is not logged as an unsupported message.
    if (decoded) {
        auto handling = handleDecoded(std::move(*decoded));
        co_await std::move(handling);
    }
}

QCoro::Task<> KalvoLiveAPIClient::handleDecoded(ServerMessage message)
{
    using Event = ServerMessage::Event;
    using Type = ServerMessage::Message::Type;
    using Action = ServerMessage::Message::Action;
    switch (message.event) {
    case Event::avatarStateChanged:
        updateStatus(message.avatarState.state == AvatarState::State::ready ? Status::ready : Status::preparing);
        break;
    case Event::messageReceived: {
        const auto& inner = message.message;
        if (inner.type == Type::response && inner.action == Action::created) {
            // Kept to tag the audio that follows. When the service gives no id, a fresh UUID
            // stands in, upper-case and without braces.
            m_responseIdentifier
                = inner.responseIdentifier.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
            // A new response starts from an empty audio store.
            co_await audioBufferQueue().reset();
            continuation.send(live::Event::responseCreated({ m_responseIdentifier, std::nullopt, false }));
        } else if (inner.type == Type::message && inner.action == Action::completed) {
            // A transcription needs both text and speaker; a completed message that lacks either
            // still counts as activity.
            if (inner.content && inner.role)
                continuation.send(live::Event::receivedTranscription(*inner.content, *inner.role));
            conversationActivity();
        } else if (inner.type == Type::message && inner.role == Role::user && inner.action == Action::speechStarted) {
            continuation.send(live::Event::of(live::Event::Kind::vadSpeechStarted));
        } else if (inner.type == Type::message && inner.role == Role::user && inner.action == Action::speechStopped) {
            continuation.send(live::Event::of(live::Event::Kind::vadSpeechStopped));
        }
        break;
    }
    case Event::talkStateChanged:
        switch (message.talkState.state) {
        case TalkState::State::preparing:
            // The talk id becomes the item id of the audio that follows and stays until the next
            // preparing state replaces it.
            m_itemIdentifier = message.talkState.talkId;
            break;
        case TalkState::State::ended:
        case TalkState::State::canceled: {
            // No bytes and a true last field mark the end of the talk's audio, whether it ended or
            // was canceled; audioReceived passes bytes and false.
            auto flushing = audioBufferQueue().enqueueServerAudio(
                std::nullopt, { m_responseIdentifier, m_itemIdentifier, true }, *this);
            co_await std::move(flushing);
        }
            conversationActivity();
            break;
        case TalkState::State::started:
        case TalkState::State::in_progress:
            break;
        }
        break;
    case Event::audioReceived: {
        auto enqueueing = audioBufferQueue().enqueueServerAudio(
            std::move(message.audio), { m_responseIdentifier, m_itemIdentifier, false }, *this);
        co_await std::move(enqueueing);
        break;
    }
    case Event::functionImplicitlyCalled:
        continuation.send(live::Event::makeFunctionCall(message.functionCall));
        break;
    }
}

void KalvoLiveAPIClient::conversationActivity()
{
    if (m_services.conversationActivity)
        m_services.conversationActivity();
}

QCoro::Task<> KalvoLiveAPIClient::sendAudio(QByteArray bytes)
{
    auto sending = send(ClientMessage::sendAudio(std::move(bytes)));
    co_await std::move(sending);
}

QCoro::Task<> KalvoLiveAPIClient::startVideo()
{
    if (isSendingVideo())
        co_return;
    auto sending = send(ClientMessage::startVideo());
    co_await std::move(sending);
    // Set only after the start message has been sent, so sendVideoFrame lets no frame through
    // ahead of it. If sending throws, the flag stays false.
    setSendingVideo(true);
}

QCoro::Task<> KalvoLiveAPIClient::stopVideo()
{
    if (!isSendingVideo())
        co_return;
    // Cleared before the wait, the reverse of startVideo, so frames captured while the stop
    // message is going out are already refused.
    setSendingVideo(false);
    auto sending = send(ClientMessage::stopVideo());
    co_await std::move(sending);
}

void KalvoLiveAPIClient::sendVideoFrame(const platform::Nv12Frame& frame)
{
    const Status current = status.value();
    if (current != Status::ready) {
        logger().logError(
            QStringLiteral("Skipping video buffer because LiveAPIClient status is: ") + live::toString(current));
        return;
    }
    if (!isSendingVideo()) {
        logger().logFault(QStringLiteral("Skipping video buffer because LiveAPIClient is not ready to send video"));
        return;
    }
    // Converted on the caller's (capture) thread; only the send goes to the owner's thread.
    auto rgb = platform::makeRGBData(frame);
    if (!rgb)
        return;
    // Copied out because the frame is only a reference and the lambda may run after this call has
    // returned.
    const int32_t width = frame.width;
    const int32_t height = frame.height;
    runOnOwnerThread([rgb = std::move(*rgb), width, height](LiveAPIClient& self) {
        detach(sendFrame(std::static_pointer_cast<KalvoLiveAPIClient>(self.shared_from_this()), rgb, width, height));
    });
}

// Static with by-value parameters, so the coroutine owns the pixels and a shared_ptr that keeps
// the client alive while the send is suspended.
QCoro::Task<> KalvoLiveAPIClient::sendFrame(
    std::shared_ptr<KalvoLiveAPIClient> self, QByteArray rgb, int32_t width, int32_t height)
{
    try {
        auto sending = self->send(ClientMessage::sendVideo(std::move(rgb), width, height));
        co_await std::move(sending);
    } catch (...) {
        // A frame that cannot be sent is simply dropped.
    }
}

} // namespace kalvo
