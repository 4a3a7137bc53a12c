#include "WebRTCManager.h"

#include <QCryptographicHash>
#include <QTimer>
#include <QUuid>

namespace kalvo {

namespace {

using Options = WebRTCSocketClient::MessageDeliveryOptions;
// Delivery options, fixed per message.
constexpr Options callRequestOptions { true, 3, 1000 };
constexpr Options acceptOptions { true, 5, 1000 };
constexpr Options declineOptions { false, 10, 500 };
constexpr Options terminationOptions { false, 10, 1000 };
constexpr Options sdpOptions { true, 5, 500 };
constexpr Options candidateOptions { false, 5, 500 };
constexpr Options mediaStatusOptions { false, 5, 500 };
constexpr Options presenceOptions { false, 5, 500 };

WebRTCSocketClient::Call::Response::Status responseStatus(WebRTCManager::DecliningReason reason)
{
    using S = WebRTCSocketClient::Call::Response::Status;
    switch (reason) {
    case WebRTCManager::DecliningReason::rejected:
        return S::rejected;
    case WebRTCManager::DecliningReason::assistant:
        return S::assistant;
    case WebRTCManager::DecliningReason::missing:
        return S::missing;
    case WebRTCManager::DecliningReason::busy:
        return S::busy;
    }
    return S::rejected;
}

bool isInCall(WebRTCManager::State state)
{
    return state == WebRTCManager::State::calling || state == WebRTCManager::State::negotiating
        || state == WebRTCManager::State::connected;
}

QString printed(const std::optional<QString>& id)
{
    return id ? QStringLiteral("Optional(\"%1\")").arg(*id) : QStringLiteral("nil");
}

} // namespace

QString callErrorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::ErrorException& failure) {
        return failure.error().description();
    } catch (const GenericError& failure) {
        return failure.debugDescription();
    } catch (const std::exception& failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

const char* toString(WebRTCManager::State state)
{
    switch (state) {
    case WebRTCManager::State::idle:
        return "idle";
    case WebRTCManager::State::calling:
        return "calling";
    case WebRTCManager::State::negotiating:
        return "negotiating";
    case WebRTCManager::State::connected:
        return "connected";
    case WebRTCManager::State::terminating:
        return "terminating";
    case WebRTCManager::State::failed:
        return "failed";
    }
    return "";
}

const char* toString(WebRTCManager::DecliningReason reason)
{
    return signalling::wireString(responseStatus(reason));
}

const char* caseName(WebRTCManager::Failure failure)
{
    return failure == WebRTCManager::Failure::missingCallerInfo ? "missingCallerInfo" : "missingCalleeInfo";
}

bool WebRTCManager::CallStatus::operator==(const CallStatus& other) const
{
    if (kind != other.kind)
        return false;
    if (kind == Kind::declined)
        return decliningReason == other.decliningReason;
    if (kind == Kind::terminated)
        return terminationReason == other.terminationReason;
    return true;
}

// Forwards the peer connection's events to the manager, which owns it together with the current
// client. Events of a client that is no longer the current one are ignored.
class WebRTCManager::ClientDelegate : public WebRTCClientDelegate, public WebRTCClientRemoteAudioCallDelegate {
public:
    explicit ClientDelegate(WebRTCManager* manager)
        : manager(manager)
    {
    }
    void webRTCClientShouldNegotiate(WebRTCClient* client) override { manager->shouldNegotiate(client); }
    void webRTCClientDidChangeIceConnectionState(WebRTCClient* client, IceConnectionState state) override
    {
        manager->iceConnectionStateChanged(client, state);
    }
    void webRTCClientDidDiscoverLocalCandidate(WebRTCClient* client, signalling::IceCandidate candidate) override
    {
        if (client == manager->m_rtcClient.get())
            manager->sendLocalCandidate(std::move(candidate));
    }
    // On the call's audio thread: passed on unchanged, dropped without a receiver.
    void webRTCClientDidReceiveRemoteAudioBuffer(WebRTCClient*, const platform::PcmBuffer& buffer) override
    {
        if (auto* receiver = manager->remoteAudioPCMBufferDelegate.load())
            receiver->webRTCManagerDidReceiveRemoteAudioBuffer(manager, buffer);
    }
    WebRTCManager* manager;
};

WebRTCManager::WebRTCManager(std::optional<User> callerInfo)
    : WebRTCManager(std::move(callerInfo), Dependencies {})
{
}

WebRTCManager::WebRTCManager(std::optional<User> callerInfo, Dependencies dependencies)
    : callerInfo(std::move(callerInfo))
    , m_dependencies(std::move(dependencies))
    , m_clientDelegate(std::make_unique<ClientDelegate>(this))
{
}

WebRTCManager::~WebRTCManager()
{
    // A client kept alive by a pending task must not call back into a manager that is gone.
    if (m_rtcClient)
        m_rtcClient->setRemoteAudioPCMBufferDelegate(nullptr);
    m_lifetime.cancel();
    m_alive.reset();
}

void WebRTCManager::logFault(std::exception_ptr error) const
{
    logger.logFault(callErrorText(error));
}

void WebRTCManager::complete(const CallResult& result)
{
    if (auto handler = std::exchange(callCompletionHandler, nullptr))
        handler(result);
}

void WebRTCManager::failureReset(std::exception_ptr error)
{
    state = State::failed;
    complete({ std::nullopt, error });
    calleeInfo.reset();
    state = State::idle;
}

void WebRTCManager::failTask(std::exception_ptr error, const CallCompletionHandler& completion)
{
    state = State::failed;
    logFault(error);
    if (completion)
        completion({ std::nullopt, error });
    callCompletionHandler = nullptr;
    calleeInfo.reset();
    state = State::idle;
}

QCoro::Task<> WebRTCManager::start(QStringList subscriptions)
{
    if (!callerInfo) {
        failureReset(std::make_exception_ptr(FailureError(Failure::missingCallerInfo)));
        co_return;
    }
    auto alive = m_alive.token();
    m_socketClient = std::make_unique<WebRTCSocketClient>(
        callerInfo->id, subscriptions, true,
        [this, alive](const WebRTCSocketClient::StatusMap& statuses) {
            if (!alive.expired())
                remoteUsersStatuses = statuses;
        },
        [this, alive](WebRTCSocketClient::Status status) {
            if (!alive.expired())
                socketStatus = status;
        },
        m_dependencies.api);
    const auto messages = m_socketClient->messages;
    m_socketClient->start();
    const platform::CancelToken token = m_lifetime;
    while (true) {
        auto next = messages.next(token);
        auto received = co_await std::move(next);
        if (alive.expired() || !received)
            co_return;
        const uint64_t call = m_callGeneration;
        try {
            auto handling = handleExchangeMessage(std::move(*received));
            co_await std::move(handling);
        } catch (...) {
            if (alive.expired())
                co_return;
            failMessageCall(std::current_exception(), call);
        }
        if (alive.expired())
            co_return;
    }
}

void WebRTCManager::failMessageCall(std::exception_ptr error, uint64_t call)
{
    logger.logError(QStringLiteral("The call failed on a received message: ") + callErrorText(error));
    // A call ended or replaced while the message was handled is not this failure's to reset.
    if (call != m_callGeneration || !isInCall(state()))
        return;
    failureReset(error);
    if (auto client = m_rtcClient) {
        releaseClient();
        [](std::shared_ptr<WebRTCClient> client) -> QCoro::Task<> {
            try {
                auto cleaning = client->cleanup();
                co_await std::move(cleaning);
            } catch (...) {
            }
        }(std::move(client));
    }
}

std::optional<QString> WebRTCManager::remotePartyID() const
{
    if (calleeInfo)
        return calleeInfo->id;
    if (state() == State::calling && !isCaller)
        return m_ringingCallerID;
    return std::nullopt;
}

bool WebRTCManager::isExpected(const WebRTCSocketClient::Message::Payload& payload) const
{
    using SDPType = signalling::SessionDescription::Type;
    const State current = state();
    const bool negotiatingOrConnected = current == State::negotiating || current == State::connected;
    if (std::holds_alternative<Call::Response>(payload))
        return isCaller && current == State::calling;
    if (std::holds_alternative<Call::Termination>(payload) || std::holds_alternative<MediaStatus>(payload))
        return isInCall(current);
    if (auto* offer = std::get_if<signalling::Offer>(&payload))
        return !isCaller && negotiatingOrConnected && m_rtcClient && offer->sdp.type == SDPType::offer;
    if (auto* answer = std::get_if<signalling::Answer>(&payload)) {
        const bool isAnswer = answer->sdp.type == SDPType::answer || answer->sdp.type == SDPType::prAnswer;
        return isCaller && negotiatingOrConnected && m_rtcClient && isAnswer;
    }
    if (std::holds_alternative<signalling::Candidate>(payload))
        return negotiatingOrConnected && m_rtcClient;
    return true;
}

bool WebRTCManager::isAcceptable(const WebRTCSocketClient::ReceivedMessage& received) const
{
    const auto remote = remotePartyID();
    if (!received.sender || received.sender != remote) {
        const std::optional<QString> local = callerInfo ? std::optional(callerInfo->id) : std::nullopt;
        logger.logError(QStringLiteral("got message from %1, which is not part of [%2, %3]: %4")
                            .arg(received.sender.value_or(QString()), printed(remote), printed(local),
                                QLatin1String(received.message.typeName())));
        return false;
    }
    if (!isExpected(received.message.payload)) {
        logger.logError(
            QStringLiteral("Ignoring %1 from %2 while %3.")
                .arg(QLatin1String(received.message.typeName()), *received.sender, QLatin1String(toString(state()))));
        return false;
    }
    return true;
}

QCoro::Task<> WebRTCManager::handleExchangeMessage(WebRTCSocketClient::ReceivedMessage received)
{
    auto& payload = received.message.payload;
    if (auto* request = std::get_if<Call::Request>(&payload)) {
        // Anyone may call, but only in their own name: the answer goes to the named caller.
        if (received.sender != request->caller.id) {
            logger.logError(QStringLiteral("Ignoring a call request from %1 in the name of %2.")
                                .arg(received.sender.value_or(QString()), request->caller.id));
            co_return;
        }
        handleIncomingCallRequest(*request);
        co_return;
    }
    // Everything else belongs to a call: other users of the server must not steer it.
    if (!isAcceptable(received))
        co_return;
    if (auto* response = std::get_if<Call::Response>(&payload)) {
        handleCallResponse(*response);
    } else if (std::holds_alternative<Call::Termination>(payload)) {
        handleTermination();
    } else if (auto* media = std::get_if<MediaStatus>(&payload)) {
        handleMediaStatus(*media);
    } else if (auto* offer = std::get_if<signalling::Offer>(&payload)) {
        auto answering = handleOffer(*offer);
        co_await std::move(answering);
    } else if (auto* answer = std::get_if<signalling::Answer>(&payload)) {
        if (auto client = m_rtcClient) {
            auto setting = client->setRemoteSDP(answer->sdp);
            co_await std::move(setting);
        }
    } else if (auto* candidate = std::get_if<signalling::Candidate>(&payload)) {
        if (auto client = m_rtcClient) {
            if (!client->hasRemoteSDP()) {
                // Not held back: a candidate before the remote description is lost.
                logger.logError(QStringLiteral("Skipping ICE candidate: ") + candidate->candidate.sdp);
                co_return;
            }
            // Not awaited: the loop goes on while the candidate is applied.
            [](std::shared_ptr<WebRTCClient> client, signalling::IceCandidate candidate,
                platform::LifetimeGuard::Token alive, const platform::Logger* logger) -> QCoro::Task<> {
                try {
                    auto adding = client->addIceCandidate(std::move(candidate));
                    co_await std::move(adding);
                } catch (...) {
                    if (!alive.expired())
                        logger->logFault(callErrorText(std::current_exception()));
                }
            }(client, candidate->candidate, m_alive.token(), &logger);
        }
    }
}

void WebRTCManager::handleIncomingCallRequest(const Call::Request& request)
{
    if (!callRequestHandler)
        return;
    if (state() != State::idle) {
        logger.logFault(QStringLiteral("Attempting to process incoming call while already in a call state: %1.")
                            .arg(QLatin1String(toString(state()))));
        return;
    }
    isCaller = false;
    m_ringingCallerID = request.caller.id;
    ++m_callGeneration;
    state = State::calling;
    callRequestHandler(request);
}

void WebRTCManager::handleCallResponse(const Call::Response& response)
{
    using S = Call::Response::Status;
    if (response.status != S::accepted) {
        DecliningReason reason = DecliningReason::rejected;
        switch (response.status) {
        case S::assistant:
            reason = DecliningReason::assistant;
            break;
        case S::missing:
            reason = DecliningReason::missing;
            break;
        case S::busy:
            reason = DecliningReason::busy;
            break;
        default:
            break;
        }
        complete({ CallStatus::declined(reason), nullptr });
        calleeInfo.reset();
        state = State::idle;
        return;
    }
    state = State::negotiating;
    makeWebRTCClient(response.mediaStreamID);
}

void WebRTCManager::makeWebRTCClient(const QString& mediaStreamID)
{
    if (!m_dependencies.makeWebRTCClient)
        throw WebRTCClient::FailureError(WebRTCClient::Failure::unableToCreatePeerConnection);
    releaseClient();
    m_rtcClient = m_dependencies.makeWebRTCClient(m_dependencies.iceServers, mediaStreamID, m_clientDelegate.get());
    if (!m_rtcClient)
        throw WebRTCClient::FailureError(WebRTCClient::Failure::unableToCreatePeerConnection);
    m_rtcClient->setRemoteAudioPCMBufferDelegate(m_clientDelegate.get());
}

void WebRTCManager::handleTermination()
{
    state = State::terminating;
    closeCall();
}

void WebRTCManager::releaseClient()
{
    if (m_rtcClient)
        m_rtcClient->setRemoteAudioPCMBufferDelegate(nullptr);
    m_rtcClient.reset();
}

QCoro::Task<> WebRTCManager::closeCall()
{
    auto alive = m_alive.token();
    if (auto client = m_rtcClient) {
        // The connection closes and the devices are released even when the clean-up fails.
        try {
            auto cleaning = client->cleanup();
            co_await std::move(cleaning);
        } catch (...) {
            if (!alive.expired())
                logFault(std::current_exception());
        }
        if (alive.expired())
            co_return;
        if (m_rtcClient == client)
            releaseClient();
    }
    callCompletionHandler = nullptr;
    calleeInfo.reset();
    state = State::idle;
}

void WebRTCManager::handleMediaStatus(const MediaStatus& status)
{
    if (remoteVideoState() != status.camera)
        remoteVideoState = status.camera;
    if (remoteAudioState() != status.microphone)
        remoteAudioState = status.microphone;
}

QCoro::Task<> WebRTCManager::handleOffer(signalling::Offer offer)
{
    auto client = m_rtcClient;
    if (!client)
        co_return;
    auto alive = m_alive.token();
    auto setting = client->setRemoteSDP(offer.sdp);
    co_await std::move(setting);
    auto answering = client->answer();
    const auto answer = co_await std::move(answering);
    auto settingLocal = client->setLocalSDP(answer);
    co_await std::move(settingLocal);
    if (alive.expired())
        co_return;
    if (!callerInfo)
        throw FailureError(Failure::missingCallerInfo);
    if (!calleeInfo)
        throw FailureError(Failure::missingCalleeInfo);
    auto sending = sendExchangeMessage({ signalling::Answer { answer } }, callerInfo, calleeInfo, sdpOptions);
    co_await std::move(sending);
}

QCoro::Task<> WebRTCManager::sendExchangeMessage(
    WebRTCSocketClient::Message message, std::optional<User> from, std::optional<User> to, Options options)
{
    const auto sender = from ? from : callerInfo;
    if (!sender)
        throw FailureError(Failure::missingCallerInfo);
    const auto receiver = to ? to : calleeInfo;
    if (!receiver)
        throw FailureError(Failure::missingCalleeInfo);
    if (!m_socketClient)
        co_return;
    auto sending = m_socketClient->send({ { sender->id, receiver->id, std::move(message) }, options });
    co_await std::move(sending);
}

void WebRTCManager::startCall(const User& callee, CallCompletionHandler completion)
{
    const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toUtf8();
    const QString mediaStreamID = QString::fromLatin1(QCryptographicHash::hash(uuid, QCryptographicHash::Md5).toHex());
    isCaller = true;
    ++m_callGeneration;
    callCompletionHandler = completion;
    calleeInfo = callee;
    state = State::calling;
    runStartCall(std::move(completion), mediaStreamID);
}

QCoro::Task<> WebRTCManager::runStartCall(CallCompletionHandler completion, QString mediaStreamID)
{
    auto alive = m_alive.token();
    try {
        if (!callerInfo)
            throw FailureError(Failure::missingCallerInfo);
        auto sending = sendExchangeMessage(
            { Call::Request { *callerInfo, mediaStreamID } }, std::nullopt, std::nullopt, callRequestOptions);
        co_await std::move(sending);
    } catch (...) {
        if (!alive.expired())
            failTask(std::current_exception(), completion);
    }
}

void WebRTCManager::acceptIncomingCall(const Call::Request& request, CallCompletionHandler completion)
{
    calleeInfo = request.caller;
    ++m_callGeneration;
    callCompletionHandler = completion;
    state = State::negotiating;
    runAccept(request, std::move(completion));
}

QCoro::Task<> WebRTCManager::runAccept(Call::Request request, CallCompletionHandler completion)
{
    auto alive = m_alive.token();
    try {
        makeWebRTCClient(request.mediaStreamID);
        if (!callerInfo)
            throw FailureError(Failure::missingCallerInfo);
        if (m_socketClient) {
            auto sending
                = sendExchangeMessage({ Call::Response { Call::Response::Status::accepted, request.mediaStreamID } },
                    callerInfo, request.caller, acceptOptions);
            co_await std::move(sending);
        }
    } catch (...) {
        if (!alive.expired())
            failTask(std::current_exception(), completion);
    }
}

QCoro::Task<> WebRTCManager::declineIncomingCall(
    Call::Request request, DecliningReason reason, std::function<void(std::exception_ptr)> completion)
{
    auto alive = m_alive.token();
    if (!callerInfo) {
        auto error = std::make_exception_ptr(FailureError(Failure::missingCallerInfo));
        state = State::failed;
        logFault(error);
        if (completion)
            completion(error);
    } else if (m_socketClient) {
        std::exception_ptr error;
        try {
            auto sending = sendExchangeMessage({ Call::Response { responseStatus(reason), request.mediaStreamID } },
                callerInfo, request.caller, declineOptions);
            co_await std::move(sending);
        } catch (...) {
            error = std::current_exception();
        }
        if (alive.expired())
            co_return;
        if (error) {
            state = State::failed;
            logFault(error);
        }
        if (completion)
            completion(error);
    } else if (completion) {
        completion(nullptr);
    }
    // A busy answer concerns another call; the manager's own call goes on.
    if (reason != DecliningReason::busy && isInCall(state())) {
        callCompletionHandler = nullptr;
        calleeInfo.reset();
        state = State::idle;
    }
}

void WebRTCManager::endCall()
{
    const State current = state();
    if (!isInCall(current))
        return;
    runEndCall(current == State::calling ? TerminationReason::cancelled : TerminationReason::finished);
}

QCoro::Task<> WebRTCManager::runEndCall(TerminationReason reason)
{
    auto alive = m_alive.token();
    state = State::terminating;
    try {
        auto sending
            = sendExchangeMessage({ Call::Termination { reason } }, std::nullopt, std::nullopt, terminationOptions);
        co_await std::move(sending);
        if (alive.expired())
            co_return;
        complete({ CallStatus::terminated(reason), nullptr });
    } catch (...) {
        if (alive.expired())
            co_return;
        state = State::failed;
        logFault(std::current_exception());
        complete({ std::nullopt, std::current_exception() });
    }
    auto closing = closeCall();
    co_await std::move(closing);
}

QCoro::Task<> WebRTCManager::sendPresence(WebRTCSocketClient::ClientMessage::Payload payload)
{
    if (!callerInfo)
        throw FailureError(Failure::missingCallerInfo);
    if (!m_socketClient)
        co_return;
    auto sending = m_socketClient->send({ { callerInfo->id, std::nullopt, std::move(payload) }, presenceOptions });
    co_await std::move(sending);
}

QCoro::Task<> WebRTCManager::sendStatusUpdate(User::Status status)
{
    auto sending = sendPresence(signalling::ClientStatusUpdate { status });
    co_await std::move(sending);
}

QCoro::Task<> WebRTCManager::subscribe(QStringList ids)
{
    auto sending = sendPresence(signalling::StatusSubscribe { { std::move(ids) } });
    co_await std::move(sending);
}

QCoro::Task<> WebRTCManager::unsubscribe(QStringList ids)
{
    auto sending = sendPresence(signalling::StatusUnsubscribe { { std::move(ids) } });
    co_await std::move(sending);
}

QCoro::Task<> WebRTCManager::sendMediaStatus()
{
    auto alive = m_alive.token();
    const MediaStatus status { isLocalVideoEnabled() ? MediaStatus::State::on : MediaStatus::State::off,
        isLocalAudioEnabled() ? MediaStatus::State::on : MediaStatus::State::off };
    try {
        auto sending = sendExchangeMessage({ status }, std::nullopt, std::nullopt, mediaStatusOptions);
        co_await std::move(sending);
    } catch (...) {
        if (!alive.expired())
            logFault(std::current_exception());
    }
}

void WebRTCManager::startLocalVideo()
{
    auto client = m_rtcClient;
    if (!client)
        return;
    auto alive = m_alive.token();
    if (auto* renderer = client->videoRenderer()) {
        const auto device = m_dependencies.selectedVideoDevice ? m_dependencies.selectedVideoDevice()
                                                               : std::optional<CaptureDevice>();
        client->startCaptureLocalVideo(renderer, device, [this, alive](std::exception_ptr error) {
            if (alive.expired())
                return;
            isLocalVideoEnabled = !error;
            sendMediaStatus();
            if (error)
                logFault(error);
            else
                logger.logDebug(QStringLiteral("Local video enabled."));
        });
        return;
    }
    isLocalVideoEnabled = false;
    sendMediaStatus();
    logFault(std::make_exception_ptr(
        GenericError(0, QStringLiteral("Cannot continue capturing local video because it was not started."))));
}

void WebRTCManager::stopLocalVideo(std::function<void()> completion)
{
    auto client = m_rtcClient;
    if (!client)
        return;
    auto alive = m_alive.token();
    auto afterStop = [this, alive, completion = std::move(completion)] {
        if (completion)
            completion();
        if (alive.expired())
            return;
        isLocalVideoEnabled = false;
        sendMediaStatus();
        logger.logDebug(QStringLiteral("Local video disabled."));
    };
    if (!client->hasCameraCapturer())
        afterStop();
    else
        client->stopCapture(std::move(afterStop));
}

void WebRTCManager::shouldNegotiate(WebRTCClient* client)
{
    // The called side never offers.
    if (!isCaller)
        return;
    if (client->hasLocalSDP())
        logger.logFault(QStringLiteral("Several negotiations detected. Need to check why this happens."));
    // Asked from inside the client's construction: the offer starts once the client is stored.
    auto alive = m_alive.token();
    QTimer::singleShot(0, [this, alive, client] {
        if (alive.expired() || m_rtcClient.get() != client)
            return;
        negotiate(m_rtcClient);
    });
}

QCoro::Task<> WebRTCManager::negotiate(std::shared_ptr<WebRTCClient> client)
{
    auto alive = m_alive.token();
    try {
        auto offering = client->offer();
        const auto offer = co_await std::move(offering);
        auto setting = client->setLocalSDP(offer);
        co_await std::move(setting);
        if (alive.expired())
            co_return;
        auto sending = sendExchangeMessage({ signalling::Offer { offer } }, std::nullopt, std::nullopt, sdpOptions);
        co_await std::move(sending);
    } catch (...) {
        if (alive.expired())
            co_return;
        // The peer connection stays; only the remote party and the pending completion go.
        logFault(std::current_exception());
        complete({ std::nullopt, std::current_exception() });
        calleeInfo.reset();
    }
}

void WebRTCManager::iceConnectionStateChanged(WebRTCClient* client, IceConnectionState iceState)
{
    if (iceState != IceConnectionState::connected || client != m_rtcClient.get())
        return;
    complete({ CallStatus::started(), nullptr });
    state = State::connected;
    remoteVideoState = MediaStatus::State::on;
    remoteAudioState = MediaStatus::State::on;
}

QCoro::Task<> WebRTCManager::sendLocalCandidate(signalling::IceCandidate candidate)
{
    auto alive = m_alive.token();
    try {
        auto sending = sendExchangeMessage(
            { signalling::Candidate { std::move(candidate) } }, std::nullopt, std::nullopt, candidateOptions);
        co_await std::move(sending);
    } catch (...) {
        if (!alive.expired())
            logFault(std::current_exception());
    }
}

} // namespace kalvo
