/*
 * Drives a user-to-user call from request to end, keeping the published state, the remote party,
 * the pending completion handler and the peer connection in step. Placing, accepting and ending a
 * call record the change at once, then start a coroutine that sends the exchange message; a
 * failure passes through failed back to idle. Connection events come in through ClientDelegate.
 * Coroutines take a token of m_alive before their first await and test it before touching members
 * again. An outcome must be reported before closeCall, which drops the handler.
 */
#include "WebRTCManager.h"

#include "WebRTCCallRules.h"

#include <QCryptographicHash>
#include <QUuid>

namespace kalvo {

using callrules::acceptOptions;
using callrules::callRequestOptions;
using callrules::declineOptions;
using callrules::isInCall;
using callrules::terminationOptions;

namespace {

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
    // Reached only by a value outside the enum, which then counts as rejected.
    return S::rejected;
}

} // namespace

// Rethrows the error to find its type, so `error` must hold an exception: rethrowing null is
// undefined. The specific types come before std::exception so that their own text is used even if
// they derive from it.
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
    // Goes through the response status, so the text is the signalling string of the answer that
    // this reason sends.
    return signalling::wireString(responseStatus(reason));
}

const char* caseName(WebRTCManager::Failure failure)
{
    return failure == WebRTCManager::Failure::missingCallerInfo ? "missingCallerInfo" : "missingCalleeInfo";
}

bool WebRTCManager::CallStatus::operator==(const CallStatus& other) const
{
    // A reason counts only for the kind it belongs to: two started statuses are equal whatever
    // their reason fields hold, while declined(busy) differs from declined(missing).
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
        // Loaded once into a local, because the main thread can clear the pointer between a test
        // and a second load.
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
    // Every change of the call changes what is watched of its other side (a watch of a call
    // that ended must not end the next one).
    m_stateWatch = state.subscribe([this](State) { watchRemoteSide(); }, platform::Delivery::immediate);
}

WebRTCManager::~WebRTCManager()
{
    // Dropped first, so that no state change runs watchRemoteSide during the teardown.
    m_stateWatch = {};
    // A client kept alive by a pending task must not call back into a manager that is gone.
    if (m_rtcClient)
        m_rtcClient->setRemoteAudioPCMBufferDelegate(nullptr);
    // Cancelling ends the sleep in endCallAfter, which then returns without reading a member; the
    // reset after it expires the tokens held by the other pending coroutines.
    m_lifetime.cancel();
    m_alive.reset();
}

void WebRTCManager::logFault(std::exception_ptr error) const
{
    logger.logFault(callErrorText(error));
}

void WebRTCManager::complete(const CallResult& result)
{
    // The member is emptied before the call, so the handler runs at most once and may store a new
    // one without it being cleared here.
    if (auto handler = std::exchange(callCompletionHandler, nullptr))
        handler(result);
}

void WebRTCManager::failureReset(std::exception_ptr error)
{
    // The order shows outside: the handler runs while the state is failed and calleeInfo still
    // names the remote party, and idle comes last.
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
    // startCall and acceptIncomingCall also stored a copy of `completion` here; it is dropped so
    // that this failure is not reported a second time through it.
    callCompletionHandler = nullptr;
    calleeInfo.reset();
    state = State::idle;
}

void WebRTCManager::makeWebRTCClient(const QString& mediaStreamID)
{
    if (!m_dependencies.makeWebRTCClient)
        throw WebRTCClient::FailureError(WebRTCClient::Failure::unableToCreatePeerConnection);
    // Lets go of a client still held from an earlier call before the new one is made.
    releaseClient();
    // The factory can already trigger webRTCClientShouldNegotiate while it runs. m_rtcClient is
    // still null then, so that event does not come from the current client.
    m_rtcClient = m_dependencies.makeWebRTCClient(m_dependencies.iceServers, mediaStreamID, m_clientDelegate.get());
    if (!m_rtcClient)
        throw WebRTCClient::FailureError(WebRTCClient::Failure::unableToCreatePeerConnection);
    m_rtcClient->setRemoteAudioPCMBufferDelegate(m_clientDelegate.get());
}

void WebRTCManager::releaseClient()
{
    if (m_rtcClient)
        m_rtcClient->setRemoteAudioPCMBufferDelegate(nullptr);
    // Gives up only the manager's reference: a running task may hold the client longer, which is
    // why its audio delegate is cleared first.
    m_rtcClient.reset();
    // Otherwise a failed or disconnected state of the old connection would be read by
    // watchRemoteSide as that of the next one.
    m_iceState = IceConnectionState::newState;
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
        // The local copy kept the client alive during the await; m_rtcClient may have been
        // replaced meanwhile, and a newer client is not released here.
        if (m_rtcClient == client)
            releaseClient();
    }
    callCompletionHandler = nullptr;
    calleeInfo.reset();
    // Set last, so that whoever watches the state finds the handler and the remote party already
    // gone.
    state = State::idle;
}

void WebRTCManager::startCall(const User& callee, CallCompletionHandler completion)
{
    const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toUtf8();
    // The MD5 of a fresh UUID's text gives 16 bytes, written as 32 hex digits, so each call gets
    // its own stream ID.
    const QString mediaStreamID = QString::fromLatin1(QCryptographicHash::hash(uuid, QCryptographicHash::Md5).toHex());
    isCaller = true;
    ++m_callGeneration;
    // Set back before the state changes: entering calling runs watchRemoteSide, which may set this
    // to true again when the callee already reads as present.
    m_remoteSeenPresent = false;
    m_remoteMediaAnnounced = false;
    callCompletionHandler = completion;
    calleeInfo = callee;
    state = State::calling;
    // A QCoro task starts at once and runs on after its Task object is dropped. Without callerInfo
    // it fails before any await, so `completion` can run before startCall returns.
    runStartCall(std::move(completion), mediaStreamID);
    followRemoteParty(callee.id);
}

// Success reports nothing: the request is merely sent, and the handler stays stored for the call's
// later outcome.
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
    // calleeInfo holds the other side of the call, whoever placed it; here that is the caller.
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
        // Made before the answer goes out, so a connection that cannot be created fails the call
        // without telling the caller it was accepted.
        makeWebRTCClient(request.mediaStreamID);
        if (!callerInfo)
            throw FailureError(Failure::missingCallerInfo);
        // Without a signalling client nothing is sent and nothing fails; the call stays in
        // negotiating.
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
            // Kept for the code after the catch, which success and failure share. The completion
            // gets null once the answer is sent, and a failed busy answer still reaches it
            // although the state is left alone.
            error = std::current_exception();
        }
        if (alive.expired())
            co_return;
        // A busy answer concerns another call: its failure must not fail the call going on here.
        if (error && reason == DecliningReason::busy)
            logger.logError(QStringLiteral("The busy answer could not be sent: ") + callErrorText(error));
        else if (error) {
            state = State::failed;
            logFault(error);
        }
        if (completion)
            completion(error);
    } else if (completion) {
        // With no signalling client there is nobody to answer, which counts as success.
        completion(nullptr);
    }
    // A busy answer concerns another call; the manager's own call goes on.
    if (reason != DecliningReason::busy && isInCall(state())) {
        // Declining reports through `completion` alone; the stored handler is dropped without
        // being called.
        callCompletionHandler = nullptr;
        calleeInfo.reset();
        state = State::idle;
    }
}

void WebRTCManager::endCall()
{
    // Read before runEndCall changes it: calling gives cancelled, negotiating and connected give
    // finished. A second call during terminating returns below, since that state is not in a call.
    const State current = state();
    if (!isInCall(current))
        return;
    runEndCall(current == State::calling ? TerminationReason::cancelled : TerminationReason::finished);
}

QCoro::Task<> WebRTCManager::runEndCall(TerminationReason reason)
{
    auto alive = m_alive.token();
    // Set before the message is sent, so that a repeated endCall does nothing and the watch on the
    // other side stops while the termination is under way.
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
    // Runs after both outcomes: the connection is closed and the state returns to idle even when
    // the termination could not be sent.
    auto closing = closeCall();
    co_await std::move(closing);
}

} // namespace kalvo
