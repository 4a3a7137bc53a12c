#pragma once

#include "KalvoCompanion/calls/WebRTCClient.h"
#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Failure.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/core/ThrottledLog.h"

#include <QSet>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

class KalvoAPIClient;
class WebRTCManager;

// What a call step's failure says, for logs and alerts.
QString callErrorText(std::exception_ptr error);

// The window's side of the call audio: the remote party's voice as it plays, 16 kHz mono
// float, on the call's audio forwarding thread.
class WebRTCManagerRemoteAudioCallDelegate {
public:
    virtual ~WebRTCManagerRemoteAudioCallDelegate() = default;
    virtual void webRTCManagerDidReceiveRemoteAudioBuffer(WebRTCManager* manager, const platform::PcmBuffer& buffer)
        = 0;
};
// Captured audio is not relayed; the type names the window's role.
class WebRTCManagerLocalAudioCallDelegate {
public:
    virtual ~WebRTCManagerLocalAudioCallDelegate() = default;
};

// The user-to-user calls of one companion window: owns the signalling client for the window's
// life and one peer connection per call, turns exchange messages into transitions of the call
// state, reports each call's outcome once and publishes the call and presence state.
// Everything runs on the main thread; messages are handled one at a time in arrival order.
class WebRTCManager {
public:
    using User = WebRTCSocketClient::User;
    using Call = WebRTCSocketClient::Call;
    using MediaStatus = WebRTCSocketClient::MediaStatus;

    enum class State { idle, calling, negotiating, connected, terminating, failed };
    enum class DecliningReason { rejected, assistant, missing, busy };
    using TerminationReason = Call::Termination::Reason;

    // A call's outcome: declined (with its reason), terminated (with its reason) or started.
    struct CallStatus {
        enum class Kind { declined, terminated, started };
        Kind kind = Kind::started;
        DecliningReason decliningReason = DecliningReason::rejected;
        TerminationReason terminationReason = TerminationReason::finished;

        static CallStatus declined(DecliningReason reason) { return { Kind::declined, reason, {} }; }
        static CallStatus terminated(TerminationReason reason) { return { Kind::terminated, {}, reason }; }
        static CallStatus started() { return { Kind::started, {}, {} }; }
        bool operator==(const CallStatus& other) const;
    };
    // A status on success, the error otherwise.
    struct CallResult {
        std::optional<CallStatus> status;
        std::exception_ptr error;
    };
    using CallCompletionHandler = std::function<void(const CallResult&)>;
    using CallRequestHandler = std::function<void(const Call::Request&)>;

    enum class Failure { missingCallerInfo, missingCalleeInfo };
    // Why the manager ended a call by itself: its connection failed, stayed lost, or the other
    // side left the signalling server and no media came from it for remoteOfflineGrace.
    enum class Loss { connectionFailed, connectionLost, remoteOffline };
    using FailureError = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

    struct Dependencies {
        // Makes the peer connection of a call; without one, accepted calls fail.
        WebRTCClientFactory makeWebRTCClient;
        std::vector<WebRTCClient::IceServer> iceServers;
        // Negotiates the signalling socket; the shared backend client when null.
        KalvoAPIClient* api = nullptr;
        // The camera chosen in the settings, read when the local camera starts.
        std::function<std::optional<CaptureDevice>()> selectedVideoDevice;
    };

    explicit WebRTCManager(std::optional<User> callerInfo);
    WebRTCManager(std::optional<User> callerInfo, Dependencies dependencies);
    ~WebRTCManager();
    WebRTCManager(const WebRTCManager&) = delete;
    WebRTCManager& operator=(const WebRTCManager&) = delete;

    // Connects the signalling socket and handles its exchange messages for the manager's life. A
    // message that fails ends its call, never the handling of the messages after it.
    QCoro::Task<> start(QStringList subscriptions);
    void startCall(const User& callee, CallCompletionHandler completion);
    void acceptIncomingCall(const Call::Request& request, CallCompletionHandler completion);
    QCoro::Task<> declineIncomingCall(
        Call::Request request, DecliningReason reason, std::function<void(std::exception_ptr)> completion = {});
    void endCall();

    QCoro::Task<> sendStatusUpdate(User::Status status);
    QCoro::Task<> subscribe(QStringList ids);
    QCoro::Task<> unsubscribe(QStringList ids);
    // Announces the local camera and microphone; failures are only logged.
    QCoro::Task<> sendMediaStatus();
    // Main thread. Starts the camera into the local preview the call video attached; `completion`
    // (main thread) gets the failure, or none once the camera runs. Without a camera the call goes
    // on without video.
    void startLocalVideo(std::function<void(std::exception_ptr)> completion = {});
    // Main thread. Stops the camera; without a call nothing happens and `completion` is not called.
    void stopLocalVideo(std::function<void()> completion = {});

    // Held weakly: the owner clears it before it goes. Read on the audio forwarding thread.
    std::atomic<WebRTCManagerRemoteAudioCallDelegate*> remoteAudioPCMBufferDelegate { nullptr };
    WebRTCManagerLocalAudioCallDelegate* localAudioPCMBufferDelegate = nullptr;

    std::optional<User> callerInfo;
    std::optional<User> calleeInfo;
    CallRequestHandler callRequestHandler;
    // Main thread: a call the manager ended by itself because its other side is gone (the remote
    // party, when known).
    std::function<void(const std::optional<User>& remote, Loss loss)> callLostHandler;
    // How long a lost connection, and the other side's absence, are borne before the call ends.
    std::chrono::milliseconds connectionLostGrace { 10000 };
    std::chrono::milliseconds remoteOfflineGrace { 5000 };
    bool isCaller = false;

    platform::Published<State> state { State::idle };
    platform::Published<WebRTCSocketClient::Status> socketStatus { WebRTCSocketClient::Status::idle };
    platform::Published<bool> isLocalVideoEnabled { true };
    platform::Published<bool> isLocalAudioEnabled { true };
    platform::Published<MediaStatus::State> remoteVideoState { MediaStatus::State::unknown };
    platform::Published<MediaStatus::State> remoteAudioState { MediaStatus::State::unknown };
    platform::Published<WebRTCSocketClient::StatusMap> remoteUsersStatuses;

    WebRTCClient* rtcClient() const { return m_rtcClient.get(); }
    WebRTCSocketClient* socketClient() const { return m_socketClient.get(); }
    bool hasPendingCompletion() const { return static_cast<bool>(callCompletionHandler); }
    // Changes with every call placed, rung or accepted.
    uint64_t callGeneration() const { return m_callGeneration; }

private:
    class ClientDelegate;
    friend class ClientDelegate;

    QCoro::Task<> handleExchangeMessage(WebRTCSocketClient::ReceivedMessage received);
    // Whether a message about the current call came from its remote party, in a state and role
    // that expect it; anything else is logged and dropped.
    bool isAcceptable(const WebRTCSocketClient::ReceivedMessage& received) const;
    bool isExpected(const WebRTCSocketClient::Message::Payload& payload) const;
    // The remote party of the current call, or the caller whose request rings here.
    std::optional<QString> remotePartyID() const;
    void handleIncomingCallRequest(const Call::Request& request);
    void handleCallResponse(const Call::Response& response);
    void handleTermination();
    void handleMediaStatus(const MediaStatus& status);
    QCoro::Task<> handleOffer(signalling::Offer offer);
    void makeWebRTCClient(const QString& mediaStreamID);
    void releaseClient();
    QCoro::Task<> closeCall();
    QCoro::Task<> sendExchangeMessage(WebRTCSocketClient::Message message, std::optional<User> from,
        std::optional<User> to, WebRTCSocketClient::MessageDeliveryOptions options);
    QCoro::Task<> sendPresence(WebRTCSocketClient::ClientMessage::Payload payload);
    // Follows again, on a new connection, everyone followed before.
    QCoro::Task<> followAgain();

    QCoro::Task<> runStartCall(CallCompletionHandler completion, QString mediaStreamID);
    QCoro::Task<> runAccept(Call::Request request, CallCompletionHandler completion);
    QCoro::Task<> runEndCall(TerminationReason reason);
    QCoro::Task<> negotiate(std::shared_ptr<WebRTCClient> client);
    QCoro::Task<> sendLocalCandidate(signalling::IceCandidate candidate);

    void shouldNegotiate(WebRTCClient* client);
    void iceConnectionStateChanged(WebRTCClient* client, IceConnectionState state);
    // Whether the other side of the current call is still there: its connection, and its
    // presence while no media flows. Run at every change of either.
    void watchRemoteSide();
    QCoro::Task<> endCallAfter(std::chrono::milliseconds grace, Loss loss, uint64_t watch);
    // The current connection's received media packets; none without a connection or a count.
    QCoro::Task<std::optional<uint64_t>> receivedPackets();
    void endLostCall(Loss loss);
    // The other side's presence is followed for the length of a call.
    void followRemoteParty(const QString& id);

    // failed, the pending completion gets the error and is dropped, no remote party, idle.
    void failureReset(std::exception_ptr error);
    // A message of call `call` failed: while that call goes on, the failure reset, and its peer
    // connection is closed and let go at once so that none of its events counts any more.
    void failMessageCall(std::exception_ptr error, uint64_t call);
    // The error of a task the caller started: completion, reset, idle.
    void failTask(std::exception_ptr error, const CallCompletionHandler& completion);
    void complete(const CallResult& result);
    void logFault(std::exception_ptr error) const;

    CallCompletionHandler callCompletionHandler;
    // Who sent the request that rings here; only that caller can withdraw it.
    std::optional<QString> m_ringingCallerID;
    // Counts the calls placed, rung and accepted: a late failure knows whether its call is still on.
    uint64_t m_callGeneration = 0;
    // The current peer connection's ICE state, and the watches on the other side: a new watch
    // (or none) replaces the one running.
    IceConnectionState m_iceState = IceConnectionState::newState;
    uint64_t m_lossWatch = 0;
    std::optional<Loss> m_watchedLoss;
    bool m_remoteSeenPresent = false;
    // The other side announced its camera and microphone during the current call: the connection
    // coming up later does not take that back.
    bool m_remoteMediaAnnounced = false;
    platform::Subscription m_stateWatch;
    // Whom the user follows (subscribed and not let go), kept across connections.
    QSet<QString> m_followed;
    Dependencies m_dependencies;
    std::shared_ptr<WebRTCClient> m_rtcClient;
    std::unique_ptr<WebRTCSocketClient> m_socketClient;
    std::unique_ptr<ClientDelegate> m_clientDelegate;
    platform::CancelToken m_lifetime;
    platform::LifetimeGuard m_alive;
    platform::Logger logger { "WebRTCManager" };
    // Messages refused from other users of the server, who can send as many as they like.
    platform::ThrottledLog refusals { logger };
};

const char* toString(WebRTCManager::State state);
const char* toString(WebRTCManager::DecliningReason reason);

} // namespace kalvo
