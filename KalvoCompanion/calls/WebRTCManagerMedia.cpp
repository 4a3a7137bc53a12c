// WebRTCManager's media: the local camera and its status, the offer, ICE candidates and connection.
#include "WebRTCCallRules.h"
#include "WebRTCManager.h"

#include <QTimer>

namespace kalvo {

using callrules::candidateOptions;
using callrules::mediaStatusOptions;
using callrules::sdpOptions;

QCoro::Task<> WebRTCManager::sendMediaStatus()
{
    // Callers start this without awaiting it, so its failures end here. The token is taken before
    // the first suspension because the manager may be destroyed during the send, and logFault()
    // needs it alive.
    auto alive = m_alive.token();
    const MediaStatus status { isLocalVideoEnabled() ? MediaStatus::State::on : MediaStatus::State::off,
        isLocalAudioEnabled() ? MediaStatus::State::on : MediaStatus::State::off };
    try {
        // With both parties left empty, sendExchangeMessage() fills in callerInfo and calleeInfo.
        // If either is missing it throws, and the error is logged below.
        auto sending = sendExchangeMessage({ status }, std::nullopt, std::nullopt, mediaStatusOptions);
        co_await std::move(sending);
    } catch (...) {
        if (!alive.expired())
            logFault(std::current_exception());
    }
}

// Ends in one of three ways: no camera, a capture start that reports back later, or no renderer.
// Each sets isLocalVideoEnabled before sendMediaStatus(), which reads it. Without a client nothing
// happens and the completion is not called.
void WebRTCManager::startLocalVideo(std::function<void(std::exception_ptr)> completion)
{
    auto client = m_rtcClient;
    if (!client)
        return;
    auto alive = m_alive.token();
    const auto device
        = m_dependencies.selectedVideoDevice ? m_dependencies.selectedVideoDevice() : std::optional<CaptureDevice>();
    if (!device) {
        // Not a fault: a machine without a camera calls without video.
        isLocalVideoEnabled = false;
        sendMediaStatus();
        logger.logInfo(QStringLiteral("No camera: the call goes on without video."));
        if (completion)
            completion(std::make_exception_ptr(GenericError(0, QStringLiteral("No camera was found."))));
        return;
    }
    if (auto* renderer = client->videoRenderer()) {
        // The callback holds the client itself, so its address cannot be reused by a later call's
        // client and the comparison with m_rtcClient reliably tells whether this call is still the
        // current one.
        client->startCaptureLocalVideo(
            renderer, device, [this, alive, client, completion = std::move(completion)](std::exception_ptr error) {
                if (alive.expired())
                    return;
                // The call ended meanwhile (which also cancels its camera): nothing to announce.
                if (m_rtcClient != client) {
                    logger.logDebug(QStringLiteral("A camera start of a call that has ended came back."));
                    if (completion)
                        completion(error);
                    return;
                }
                // An empty exception pointer means success, so the flag turns true only then.
                isLocalVideoEnabled = !error;
                sendMediaStatus();
                if (error)
                    logFault(error);
                else
                    logger.logDebug(QStringLiteral("Local video enabled."));
                if (completion)
                    completion(error);
            });
        return;
    }
    isLocalVideoEnabled = false;
    sendMediaStatus();
    auto error = std::make_exception_ptr(
        GenericError(0, QStringLiteral("Cannot continue capturing local video because it was not started.")));
    logFault(error);
    if (completion)
        completion(error);
}

void WebRTCManager::stopLocalVideo(std::function<void()> completion)
{
    auto client = m_rtcClient;
    if (!client)
        return;
    auto alive = m_alive.token();
    // Shared by both branches below. The completion runs before the lifetime check, so the
    // requester hears of the stop even if the manager is gone, and a completion that destroys the
    // manager is caught by the check after it.
    auto afterStop = [this, alive, completion = std::move(completion)] {
        if (completion)
            completion();
        if (alive.expired())
            return;
        isLocalVideoEnabled = false;
        sendMediaStatus();
        logger.logDebug(QStringLiteral("Local video disabled."));
    };
    // Without a capturer there is nothing to wait for: afterStop runs at once, so the completion
    // may be called before this method returns.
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
    // The raw pointer serves only as an identity here and is not dereferenced. If the client was
    // released or replaced before the event loop got to this, no offer is made.
    QTimer::singleShot(0, [this, alive, client] {
        if (alive.expired() || m_rtcClient.get() != client)
            return;
        negotiate(m_rtcClient);
    });
}

// Creates the offer, sets it as the local description, then sends it, so the description is in
// place before an answer can arrive. The client is taken by value to keep it alive across the
// awaits.
QCoro::Task<> WebRTCManager::negotiate(std::shared_ptr<WebRTCClient> client)
{
    auto alive = m_alive.token();
    try {
        auto offering = client->offer();
        const auto offer = co_await std::move(offering);
        auto setting = client->setLocalSDP(offer);
        co_await std::move(setting);
        // One check after both steps is enough: until here only the client and locals are used,
        // while sending needs the manager.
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
        // Only the caller negotiates, so without calleeInfo remotePartyID() yields nothing and
        // further call messages from that party are refused.
        calleeInfo.reset();
    }
}

void WebRTCManager::iceConnectionStateChanged(WebRTCClient* client, IceConnectionState iceState)
{
    // A late event from an earlier call's client must not change the current call.
    if (client != m_rtcClient.get())
        return;
    m_iceState = iceState;
    // A connection that comes back after a loss leaves the call and the remote media as they are.
    if (iceState == IceConnectionState::connected && state() != State::connected) {
        complete({ CallStatus::started(), nullptr });
        state = State::connected;
        // A media status received before the connection wins. If the remote party announced its
        // camera off while negotiating, it stays off; with no announcement both camera and
        // microphone are taken as on.
        if (!m_remoteMediaAnnounced) {
            remoteVideoState = MediaStatus::State::on;
            remoteAudioState = MediaStatus::State::on;
        }
    }
    watchRemoteSide();
}

// A candidate that cannot be sent is only logged; the call goes on with the others.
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
