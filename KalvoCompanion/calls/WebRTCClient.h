#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace kalvo {

class WebRTCClient;

// The ICE connection states of the WebRTC stack, by their raw values.
enum class IceConnectionState { newState, checking, connected, completed, failed, disconnected, closed, count };

// Receives a peer connection's events; the call state machine adopts it.
class WebRTCClientDelegate {
public:
    virtual ~WebRTCClientDelegate() = default;
    // Also called once from inside the client's construction.
    virtual void webRTCClientShouldNegotiate(WebRTCClient* client) = 0;
    virtual void webRTCClientDidChangeIceConnectionState(WebRTCClient* client, IceConnectionState state) = 0;
    virtual void webRTCClientDidDiscoverLocalCandidate(WebRTCClient* client, signalling::IceCandidate candidate) = 0;
};

// One peer connection for one call: its offer/answer steps, remote candidates and clean-up. The
// WebRTC stack lives behind this interface; callers see only session descriptions and candidates.
// Main thread; completions resume there.
class WebRTCClient {
public:
    enum class Failure { unableToCreatePeerConnection, unableToGenerateOfferSDP, unableToGenerateAnswerSDP };
    class FailureError : public std::exception {
    public:
        explicit FailureError(Failure failure)
            : failure(failure)
        {
        }
        const Failure failure;
        const char* what() const noexcept override;
    };

    struct IceServer {
        QStringList urlStrings;
        QString username;
        QString credential;
        bool operator==(const IceServer&) const = default;
    };

    // Made by the program from its configuration: STUN then TURN on port 3478 of one host.
    static std::vector<IceServer> iceServers(const QString& host, const QString& turnCredential);

    virtual ~WebRTCClient() = default;

    // Whether the last local (remote) description was set without error.
    virtual bool hasLocalSDP() const = 0;
    virtual bool hasRemoteSDP() const = 0;

    virtual QCoro::Task<signalling::SessionDescription> offer() = 0;
    virtual QCoro::Task<signalling::SessionDescription> answer() = 0;
    virtual QCoro::Task<> setLocalSDP(signalling::SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteSDP(signalling::SessionDescription description) = 0;
    virtual QCoro::Task<> addIceCandidate(signalling::IceCandidate candidate) = 0;
    // Stops the camera, then closes the connection.
    virtual QCoro::Task<> cleanup() = 0;
    virtual void setLocalAudioEnabled(bool enabled) = 0;
};

// Makes a client for one call; throws WebRTCClient::FailureError when the stack refuses.
using WebRTCClientFactory
    = std::function<std::shared_ptr<WebRTCClient>(const std::vector<WebRTCClient::IceServer>& iceServers,
        const QString& mediaStreamID, WebRTCClientDelegate* delegate)>;

} // namespace kalvo
