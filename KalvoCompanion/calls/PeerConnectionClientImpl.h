/*
 * Holds the state of one client and receives libwebrtc's callbacks for it. Each observer callback
 * copies what it needs into plain values and passes a closure to `onMain`, which runs it on the
 * main thread if the client still exists; logging and delegate calls happen there. Remote audio
 * takes a separate path: `deliverRemoteAudio` calls its delegate directly, under a mutex, without
 * going through main. `close()` ends both the connection and the audio forwarding.
 */
#pragma once

// PeerConnectionClient's state and its observer of the peer connection, shared by its sources.

#include "CameraVideoCapturer.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "MainCompletion.h"
#include "PeerConnectionClient.h"
#include "RemoteAudioForwarder.h"
#include "WebRTCAudioCustomProcessingDelegate.h"
#include "platform/core/Logger.h"
#include "platform/core/MainThread.h"
#include "platform/core/Subscription.h"

#include <cstdint>
#include <mutex>

namespace kalvo {

// Must be owned by a `shared_ptr`, since `onMain` relies on `weak_from_this()`. Coroutines such as
// `offer()` hold a strong reference, so an `Impl` can outlive its client.
struct PeerConnectionClient::Impl : public webrtc::PeerConnectionObserver,
                                    public std::enable_shared_from_this<PeerConnectionClient::Impl> {
    // Cleared by the client's destructor; null tells late callbacks that the client is gone even
    // though this object still exists.
    PeerConnectionClient* owner = nullptr;
    WebRTCClientDelegate* delegate = nullptr;
    QString mediaStreamID;
    // Both flags follow the latest attempt to apply a description: a refused one turns an earlier
    // true back to false.
    bool hasLocalSDP = false;
    bool hasRemoteSDP = false;
    // The first offer comes from the construction-time request; the stack's own request for
    // the tracks added at construction is the same negotiation.
    bool negotiatedOnce = false;
    bool closed = false;
    platform::Logger logger { "WebRTCClient" };

    // Members are destroyed in reverse order, so connection and factory go before the threads, and
    // the threads before this. That order matters when the client's constructor throws, because
    // its destructor does not run then.
    std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory;
    std::unique_ptr<rtc::Thread> networkThread;
    std::unique_ptr<rtc::Thread> workerThread;
    std::unique_ptr<rtc::Thread> signalingThread;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> localAudioTrack;
    // Shared by the capturer, which is given it as its source, and the local video track, which is
    // created from it.
    rtc::scoped_refptr<CameraTrackSource> videoSource;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> localVideoTrack;
    // Taken from the first video transceiver at construction; null when that has no video track.
    rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteVideoTrack;
    std::unique_ptr<CameraVideoCapturer> capturer;
    std::function<std::vector<CameraFormat>(const CaptureDevice&)> formatsOf;
    // Not owned, like the entries of `remoteRenderers`: a renderer must stay valid until it is
    // removed or the client is destroyed.
    VideoRenderer* videoRenderer = nullptr;
    // Changes whenever the local preview is attached, taken off or the call ends: a camera
    // switch waiting for the capturer to stop goes on only while it is unchanged.
    std::uint64_t localVideoGeneration = 0;
    std::vector<VideoRenderer*> remoteRenderers;
    std::optional<CameraCaptureSettings> selectedCameraCaptureSettings;
    // Keeps the observer of the selected camera alive.
    platform::Subscription selectedVideoDeviceSubscriber;

    std::shared_ptr<WebRTCAudioCustomProcessingDelegate> captureHook
        = std::make_shared<WebRTCAudioCustomProcessingDelegate>(QStringLiteral("Capture PostProcessing"));
    std::shared_ptr<WebRTCAudioCustomProcessingDelegate> renderHook
        = std::make_shared<WebRTCAudioCustomProcessingDelegate>(QStringLiteral("Render PreProcessing"));
    std::unique_ptr<RemoteAudioForwarder> forwarder;
    // Guards `remoteAudioDelegate`, which is set by the client and read while audio is being
    // delivered.
    std::mutex remoteAudioMutex;
    WebRTCClientRemoteAudioCallDelegate* remoteAudioDelegate = nullptr;

    // Runs `work` on main unless the client is gone by then.
    void onMain(std::function<void(Impl&)> work)
    {
        platform::postToMain([weak = weak_from_this(), work = std::move(work)] {
            // Both tests are needed: the lock fails when `Impl` is gone, and `owner` is null when
            // only the client is.
            if (auto self = weak.lock(); self && self->owner)
                work(*self);
        });
    }

    // PeerConnectionObserver, on the signalling thread.
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override
    {
        const QString text = QString::fromLatin1(signalingStateText(int(state)));
        onMain([text](Impl& d) { d.logger.logDebug(QStringLiteral("Peer connection state: ") + text + "."); });
    }
    void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override
    {
        const QString id = QString::fromStdString(stream->id());
        onMain([id](Impl& d) { d.logger.logDebug(QStringLiteral("Peer connection added stream: ") + id + "."); });
    }
    void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override
    {
        const QString id = QString::fromStdString(stream->id());
        onMain([id](Impl& d) { d.logger.logDebug(QStringLiteral("Peer connection removed stream: ") + id + "."); });
    }
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override
    {
        onMain([](Impl& d) { d.logger.logDebug(QStringLiteral("Peer connection opened data channel.")); });
    }
    void OnNegotiationNeededEvent(uint32_t eventId) override
    {
        onMain([eventId](Impl& d) {
            // The event may be outdated by the time main gets to it, for example because a
            // negotiation has begun since; the stack tells by the id whether it still counts.
            if (d.closed || !d.peerConnection->ShouldFireNegotiationNeededEvent(eventId))
                return;
            d.logger.logDebug(QStringLiteral("Peer connection should be negotiated."));
            // `offer()` sets the flag and `answer()` does not, so until an offer is requested the
            // stack's requests are only logged.
            if (!d.negotiatedOnce)
                return;
            if (d.delegate)
                d.delegate->webRTCClientShouldNegotiate(d.owner);
        });
    }
    void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override
    {
        onMain([state](Impl& d) {
            d.logger.logDebug(QStringLiteral("ICE connection state: ")
                + QString::fromLatin1(iceConnectionStateText(int(state))) + ".");
            // The cast goes by number, so `IceConnectionState` must keep the same values as the
            // stack's enum.
            if (d.delegate)
                d.delegate->webRTCClientDidChangeIceConnectionState(d.owner, IceConnectionState(int(state)));
        });
    }
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override
    {
        onMain([state](Impl& d) {
            d.logger.logDebug(
                QStringLiteral("ICE gathering state: ") + QString::fromLatin1(iceGatheringStateText(int(state))) + ".");
        });
    }
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override
    {
        // The candidate belongs to the stack and is valid only during this callback, so its text,
        // mid and line index are copied before the hop to main.
        std::string text;
        candidate->ToString(&text);
        signalling::IceCandidate value { QString::fromStdString(candidate->sdp_mid()), candidate->sdp_mline_index(),
            QString::fromStdString(text) };
        onMain([value](Impl& d) {
            d.logger.logDebug(QStringLiteral("Peer connection generated ICE candidate."));
            if (d.delegate)
                d.delegate->webRTCClientDidDiscoverLocalCandidate(d.owner, value);
        });
    }
    void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override
    {
        const auto count = candidates.size();
        onMain([count](Impl& d) {
            d.logger.logDebug(QStringLiteral("Peer connection removed %1 candidates.").arg(count));
        });
    }

    void deliverRemoteAudio(const platform::PcmBuffer& buffer)
    {
        // The lock is held across the delegate call, so that replacing the delegate waits for a
        // running delivery. A slow delegate therefore also holds up
        // `setRemoteAudioPCMBufferDelegate`.
        std::lock_guard lock(remoteAudioMutex);
        if (remoteAudioDelegate && owner)
            remoteAudioDelegate->webRTCClientDidReceiveRemoteAudioBuffer(owner, buffer);
    }

    void close()
    {
        // Both `cleanup()` and the destructor come through here; the second call does nothing.
        if (closed)
            return;
        closed = true;
        if (peerConnection)
            peerConnection->Close();
        // The forwarder is only stopped here; the object stays until the destructor releases it.
        if (forwarder)
            forwarder->stop();
    }
};

} // namespace kalvo
