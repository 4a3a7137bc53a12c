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
