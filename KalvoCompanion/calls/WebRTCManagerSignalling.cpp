// WebRTCManager's signalling: the received messages, whom a call takes them from, and what it sends.
#include "WebRTCCallRules.h"
#include "WebRTCManager.h"

namespace kalvo {

using callrules::isInCall;
using callrules::Options;
using callrules::presenceOptions;
using callrules::sdpOptions;

namespace {

// For the log only: an id of 42 is printed as Optional("42"), a missing one as nil.
QString printed(const std::optional<QString>& id)
{
    return id ? QStringLiteral("Optional(\"%1\")").arg(*id) : QStringLiteral("nil");
}

} // namespace

// Opens the socket and then stays in the receive loop until the manager is gone or the stream
// yields nothing. Each message is handled to its end before the next is taken, so an answer is
// applied before a candidate that follows it is looked at.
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
            // The socket's callbacks can come after the manager is destroyed, so each checks the
            // token before touching a member.
            if (alive.expired())
                return;
            remoteUsersStatuses = statuses;
            watchRemoteSide();
        },
        [this, alive](WebRTCSocketClient::Status status) {
            if (alive.expired())
                return;
            socketStatus = status;
            if (status == WebRTCSocketClient::Status::connected)
                followAgain();
        },
        m_dependencies.api);
    // The loop works on its own copy of the stream and does not go through m_socketClient again.
    const auto messages = m_socketClient->messages;
    m_socketClient->start();
    const platform::CancelToken token = m_lifetime;
    while (true) {
        auto next = messages.next(token);
        auto received = co_await std::move(next);
        // The lifetime is tested first; an empty result means there are no more messages.
        if (alive.expired() || !received)
            co_return;
        // Noted before handling, since handling may suspend while the call ends and another
        // begins. If call 4 fails when the generation is already 5, failMessageCall() logs the
        // error and leaves call 5 alone.
        const uint64_t call = m_callGeneration;
        try {
            auto handling = handleExchangeMessage(std::move(*received));
            co_await std::move(handling);
        } catch (...) {
            // The loop survives a failed message: the error costs at most the current call, and
            // the next message is still read.
            if (alive.expired())
                co_return;
            failMessageCall(std::current_exception(), call);
        }
        if (alive.expired())
            co_return;
    }
}

// The error is logged in every case, but the reset happens only if the same call is still running.
void WebRTCManager::failMessageCall(std::exception_ptr error, uint64_t call)
{
    logger.logError(QStringLiteral("The call failed on a received message: ") + callErrorText(error));
    // A call ended or replaced while the message was handled is not this failure's to reset.
    if (call != m_callGeneration || !isInCall(state()))
        return;
    failureReset(error);
    // The local copy is taken before releaseClient(), so the cleanup still has a client to work
    // on.
    if (auto client = m_rtcClient) {
        releaseClient();
        // The client is a parameter, not a capture: parameters live in the coroutine's frame,
        // while the lambda object is gone once this statement ends. The cleanup is not awaited,
        // and its errors are dropped because the call has already been reported as failed.
        [](std::shared_ptr<WebRTCClient> client) -> QCoro::Task<> {
            try {
                auto cleaning = client->cleanup();
                co_await std::move(cleaning);
            } catch (...) {
            }
        }(std::move(client));
    }
}

// The one user whose call messages are accepted. On the called side calleeInfo may still be unset
// while the phone rings, so the id kept by handleIncomingCallRequest() stands in.
std::optional<QString> WebRTCManager::remotePartyID() const
{
    if (calleeInfo)
        return calleeInfo->id;
    if (state() == State::calling && !isCaller)
        return m_ringingCallerID;
    return std::nullopt;
}

// Tells whether a message fits the current role and state, whoever sent it; isAcceptable() checks
// the sender first.
bool WebRTCManager::isExpected(const WebRTCSocketClient::Message::Payload& payload) const
{
    using SDPType = signalling::SessionDescription::Type;
    const State current = state();
    const bool negotiatingOrConnected = current == State::negotiating || current == State::connected;
    // Once a response is accepted the state is negotiating, so a second one is refused and cannot
    // create another client.
    if (std::holds_alternative<Call::Response>(payload))
        return isCaller && current == State::calling;
    if (std::holds_alternative<Call::Termination>(payload) || std::holds_alternative<MediaStatus>(payload))
        return isInCall(current);
    // Offers are also taken while connected, which lets the caller renegotiate a running call. The
    // type inside the description must match the message kind too.
    if (auto* offer = std::get_if<signalling::Offer>(&payload))
        return !isCaller && negotiatingOrConnected && m_rtcClient && offer->sdp.type == SDPType::offer;
    if (auto* answer = std::get_if<signalling::Answer>(&payload)) {
        // A provisional answer counts as well; the final one may still follow it.
        const bool isAnswer = answer->sdp.type == SDPType::answer || answer->sdp.type == SDPType::prAnswer;
        return isCaller && negotiatingOrConnected && m_rtcClient && isAnswer;
    }
    if (std::holds_alternative<signalling::Candidate>(payload))
        return negotiatingOrConnected && m_rtcClient;
    // Call requests do not get here, as handleExchangeMessage() deals with them before this check.
    return true;
}

bool WebRTCManager::isAcceptable(const WebRTCSocketClient::ReceivedMessage& received) const
{
    const auto remote = remotePartyID();
    // The test for a missing sender is needed because two empty optionals compare equal: without
    // it, a message with no sender would pass whenever there is no remote party. It also lets the
    // code below dereference the sender.
    if (!received.sender || received.sender != remote) {
        const std::optional<QString> local = callerInfo ? std::optional(callerInfo->id) : std::nullopt;
        refusals.log(std::string("outsider ") + received.message.typeName(),
            QStringLiteral("got message from %1, which is not part of [%2, %3]: %4")
                .arg(received.sender.value_or(QString()), printed(remote), printed(local),
                    QLatin1String(received.message.typeName())),
            platform::Logger::Level::error);
        return false;
    }
    if (!isExpected(received.message.payload)) {
        refusals.log(std::string("unexpected ") + received.message.typeName(),
            QStringLiteral("Ignoring %1 from %2 while %3.")
                .arg(QLatin1String(received.message.typeName()), *received.sender, QLatin1String(toString(state()))),
            platform::Logger::Level::error);
        return false;
    }
    return true;
}

// Checks who sent the message and hands it to its handler. The message is taken by value, so the
// payload reference stays valid across the awaits. What a handler throws reaches the loop in
// start(), which fails the call.
QCoro::Task<> WebRTCManager::handleExchangeMessage(WebRTCSocketClient::ReceivedMessage received)
{
    auto& payload = received.message.payload;
    if (auto* request = std::get_if<Call::Request>(&payload)) {
        // Anyone may call, but only in their own name: the answer goes to the named caller.
        if (received.sender != request->caller.id) {
            refusals.log("impostor",
                QStringLiteral("Ignoring a call request from %1 in the name of %2.")
                    .arg(received.sender.value_or(QString()), request->caller.id),
                platform::Logger::Level::error);
            co_return;
        }
        // Requests skip isAcceptable(): a new caller is by nature not yet the remote party.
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
        // The local copy keeps the client alive during the await, even if the call ends meanwhile.
        if (auto client = m_rtcClient) {
            auto setting = client->setRemoteSDP(answer->sdp);
            co_await std::move(setting);
        }
    } else if (auto* candidate = std::get_if<signalling::Candidate>(&payload)) {
        if (auto client = m_rtcClient) {
            if (!client->hasRemoteSDP()) {
                // Not held back: a candidate before the remote description is lost.
                refusals.log("early candidate", QStringLiteral("Skipping ICE candidate: ") + candidate->candidate.sdp,
                    platform::Logger::Level::error);
                co_return;
            }
            // Not awaited: the loop goes on while the candidate is applied.
            [](std::shared_ptr<WebRTCClient> client, signalling::IceCandidate candidate,
                platform::LifetimeGuard::Token alive, const platform::Logger* logger) -> QCoro::Task<> {
                // Since nobody awaits this coroutine, an error could not reach the loop in
                // start(). It is logged here, and one bad candidate does not end the call.
                try {
                    auto adding = client->addIceCandidate(std::move(candidate));
                    co_await std::move(adding);
                } catch (...) {
                    // The logger belongs to the manager, so the pointer may be used only while the
                    // token is alive.
                    if (!alive.expired())
                        logger->logFault(callErrorText(std::current_exception()));
                }
            }(client, candidate->candidate, m_alive.token(), &logger);
        }
    }
}

void WebRTCManager::handleIncomingCallRequest(const Call::Request& request)
{
    // With no handler there is nobody to ring: the request is dropped without an answer.
    if (!callRequestHandler)
        return;
    if (state() != State::idle) {
        refusals.log("request in a call",
            QStringLiteral("Attempting to process incoming call while already in a call state: %1.")
                .arg(QLatin1String(toString(state()))),
            platform::Logger::Level::fault);
        // Unanswered, the caller would ring on: told busy, while this call goes on untouched.
        declineIncomingCall(request, DecliningReason::busy);
        return;
    }
    // The role and the caller's id are set before the state turns to calling, because
    // remotePartyID() needs all three to recognise the ringing caller.
    isCaller = false;
    m_ringingCallerID = request.caller.id;
    // The new generation keeps a late failure of an earlier call from resetting this one.
    ++m_callGeneration;
    m_remoteSeenPresent = false;
    // Left over from the previous call, a true value would stop iceConnectionStateChanged() from
    // taking the remote media as on.
    m_remoteMediaAnnounced = false;
    state = State::calling;
    followRemoteParty(request.caller.id);
    // Comes last, so the handler finds the call fully set up and may answer or decline it at once.
    callRequestHandler(request);
}

void WebRTCManager::handleCallResponse(const Call::Response& response)
{
    using S = Call::Response::Status;
    if (response.status != S::accepted) {
        // The fallback for a status without a reason of its own; the switch replaces it only for
        // assistant, missing and busy.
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
        // The completion is told before the party is cleared and the state goes back to idle.
        complete({ CallStatus::declined(reason), nullptr });
        calleeInfo.reset();
        state = State::idle;
        return;
    }
    // Set before the client is made, because its construction can already ask for negotiation and
    // answers are accepted only from this state on.
    state = State::negotiating;
    makeWebRTCClient(response.mediaStreamID);
}

void WebRTCManager::handleTermination()
{
    // Set first, so closeCall() already runs in the terminating state.
    state = State::terminating;
    closeCall();
}

void WebRTCManager::handleMediaStatus(const MediaStatus& status)
{
    // Set even when the values do not change, so that the connection, when it comes up, does not
    // overwrite what the remote party said.
    m_remoteMediaAnnounced = true;
    if (remoteVideoState() != status.camera)
        remoteVideoState = status.camera;
    if (remoteAudioState() != status.microphone)
        remoteAudioState = status.microphone;
}

// Applies the offer, creates the answer, sets it locally and only then sends it; each step needs
// the one before. Failures are thrown to the loop in start().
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
    // The steps above use only the client and locals. From here on members are read, so the
    // manager must still exist.
    if (alive.expired())
        co_return;
    // Checked after the awaits, since either party may have been cleared while the answer was
    // being made.
    if (!callerInfo)
        throw FailureError(Failure::missingCallerInfo);
    if (!calleeInfo)
        throw FailureError(Failure::missingCalleeInfo);
    auto sending = sendExchangeMessage({ signalling::Answer { answer } }, callerInfo, calleeInfo, sdpOptions);
    co_await std::move(sending);
}

// Explicit parties take precedence over callerInfo and calleeInfo. A missing party throws, while a
// missing socket only drops the message without an error, so a normal return does not prove it was
// sent.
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

// Presence messages name no receiver, so they need callerInfo but no call. As with
// sendExchangeMessage(), nothing is sent without a socket.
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
    // Recorded before sending: if the send fails or there is no socket yet, followAgain() asks for
    // these ids on the next connection.
    for (const auto& id : std::as_const(ids))
        m_followed.insert(id);
    auto sending = sendPresence(signalling::StatusSubscribe { { std::move(ids) } });
    co_await std::move(sending);
}

QCoro::Task<> WebRTCManager::unsubscribe(QStringList ids)
{
    // Forgotten before sending, so a reconnect does not subscribe to them again even if this
    // message is lost.
    for (const auto& id : std::as_const(ids))
        m_followed.remove(id);
    auto sending = sendPresence(signalling::StatusUnsubscribe { { std::move(ids) } });
    co_await std::move(sending);
}

QCoro::Task<> WebRTCManager::followAgain()
{
    // A new connection follows only what its negotiation named: everyone followed before is
    // asked for again, which also brings their present statuses.
    if (m_followed.isEmpty())
        co_return;
    QStringList ids = m_followed.values();
    // The set gives its values in no fixed order; sorting makes the message the same for the same
    // ids.
    ids.sort();
    auto alive = m_alive.token();
    // The status callback starts this without awaiting it, so errors must end here. The ids stay
    // in m_followed, and the next connection tries again.
    try {
        auto sending = sendPresence(signalling::StatusSubscribe { { std::move(ids) } });
        co_await std::move(sending);
    } catch (...) {
        if (!alive.expired())
            logger.logDebug(QStringLiteral("Could not follow again: ") + callErrorText(std::current_exception()));
    }
}

} // namespace kalvo
