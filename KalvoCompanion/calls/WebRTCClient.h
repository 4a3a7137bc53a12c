#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"
#include "KalvoCompanion/capture/CaptureDevice.h"
#include "KalvoCompanion/shell/GenericError.h"
#include "platform/core/Failure.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class PcmBuffer;
}
namespace webrtc {
class VideoFrame;
}
namespace rtc {
template <typename VideoFrameT> class VideoSinkInterface;
}

namespace kalvo {

class WebRTCClient;

// What draws call video: the local preview and the remote video. Frames arrive on the stack's
// capture and decoder threads.
using VideoRenderer = rtc::VideoSinkInterface<webrtc::VideoFrame>;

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

// Receives the remote party's audio as it is played, at 16 kHz mono float, on the call's
// audio forwarding thread (never the main thread).
class WebRTCClientRemoteAudioCallDelegate {
public:
    virtual ~WebRTCClientRemoteAudioCallDelegate() = default;
    virtual void webRTCClientDidReceiveRemoteAudioBuffer(WebRTCClient* client, const platform::PcmBuffer& buffer) = 0;
};

// One peer connection for one call: its offer/answer steps, remote candidates and clean-up. The
// WebRTC stack lives behind this interface; callers see only session descriptions and candidates.
// Main thread; completions resume there.
class WebRTCClient {
public:
    enum class Failure { unableToCreatePeerConnection, unableToGenerateOfferSDP, unableToGenerateAnswerSDP };
    using FailureError = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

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

    // Media. A client without media (tests of the call state machine) keeps these defaults.
    using CaptureCompletion = std::function<void(std::exception_ptr error)>;
    // Attaches `renderer` to the local camera track and starts `device`; the completion (main
    // thread) gets the error, or null once frames flow. Each completion here is called once,
    // whatever happens meanwhile: with an error when the client went away first.
    virtual void startCaptureLocalVideo(VideoRenderer*, std::optional<CaptureDevice>, CaptureCompletion completion)
    {
        if (completion)
            completion(std::make_exception_ptr(GenericError(0)));
    }
    // Restarts a running capture on `device`; fails (completion on the main thread) without a
    // renderer or a running capture.
    virtual void switchCamera(const CaptureDevice&, CaptureCompletion completion)
    {
        if (completion)
            completion(std::make_exception_ptr(GenericError(0, QStringLiteral("videoRenderer is nil"))));
    }
    virtual bool hasCameraCapturer() const { return false; }
    // Stops the camera; the completion runs on the main thread once it stopped.
    virtual void stopCapture(std::function<void()> completion)
    {
        if (completion)
            completion();
    }
    virtual VideoRenderer* videoRenderer() const { return nullptr; }
    virtual void addRemoteVideoRenderer(VideoRenderer*) { }
    virtual void removeRemoteVideoRenderer(VideoRenderer*) { }
    // Takes `renderer` off the local camera track when it is the one attached.
    virtual void removeLocalVideoRenderer(VideoRenderer*) { }
    // Cleared by the owner before it goes; buffers stop at once.
    virtual void setRemoteAudioPCMBufferDelegate(WebRTCClientRemoteAudioCallDelegate*) { }
    // The media packets received so far on the connection; none when the client cannot tell.
    virtual QCoro::Task<std::optional<uint64_t>> receivedPackets() { co_return std::nullopt; }
};

// Makes a client for one call; throws WebRTCClient::FailureError when the stack refuses.
using WebRTCClientFactory
    = std::function<std::shared_ptr<WebRTCClient>(const std::vector<WebRTCClient::IceServer>& iceServers,
        const QString& mediaStreamID, WebRTCClientDelegate* delegate)>;

} // namespace kalvo
