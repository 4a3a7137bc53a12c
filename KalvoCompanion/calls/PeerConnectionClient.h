#pragma once

#include "KalvoCompanion/calls/WebRTCClient.h"
#include "platform/core/Published.h"

#include <functional>
#include <memory>

namespace rtc {
template <class T> class scoped_refptr;
}
namespace webrtc {
class AudioDeviceModule;
class TaskQueueFactory;
} // namespace webrtc

namespace kalvo {

class WebRTCAudioCustomProcessingDelegate;
class CameraVideoCapturer;

struct PeerConnectionOptions {
    // The sound device of the call; the sound server's default devices when empty.
    std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>(webrtc::TaskQueueFactory*)> makeAudioDeviceModule;
    // Lets ICE use loopback interfaces (two peers on one machine in tests).
    bool allowLoopback = false;
    // Makes the camera capturer; GStreamer's when empty.
    std::function<std::unique_ptr<CameraVideoCapturer>()> makeCameraCapturer;
    // The camera chosen in the settings: a running capture follows each camera chosen during
    // the call. Not followed when null.
    platform::Published<std::optional<CaptureDevice>>* selectedVideoDevice = nullptr;
};

// The WebRTC client of one call on libwebrtc: its own signalling, worker and network threads
// and factory, an audio processing module carrying the two audio hooks, local tracks "audio0"
// and "video0" under the media stream id, and the remote video track. The stack's callbacks
// come back to the main thread as values; once the client is gone they do nothing.
class PeerConnectionClient : public WebRTCClient {
public:
    using Options = PeerConnectionOptions;

    // Throws FailureError(unableToCreatePeerConnection) when the stack refuses.
    PeerConnectionClient(const std::vector<IceServer>& iceServers, const QString& mediaStreamID,
        WebRTCClientDelegate* delegate, Options options = {});
    ~PeerConnectionClient() override;

    // A factory for the call state machine.
    static WebRTCClientFactory factory(Options options = {});

    bool hasLocalSDP() const override;
    bool hasRemoteSDP() const override;
    QCoro::Task<signalling::SessionDescription> offer() override;
    QCoro::Task<signalling::SessionDescription> answer() override;
    QCoro::Task<> setLocalSDP(signalling::SessionDescription description) override;
    QCoro::Task<> setRemoteSDP(signalling::SessionDescription description) override;
    QCoro::Task<> addIceCandidate(signalling::IceCandidate candidate) override;
    QCoro::Task<> cleanup() override;
    void setLocalAudioEnabled(bool enabled) override;

    void startCaptureLocalVideo(
        VideoRenderer* renderer, std::optional<CaptureDevice> device, CaptureCompletion completion) override;
    bool hasCameraCapturer() const override;
    void stopCapture(std::function<void()> completion) override;
    VideoRenderer* videoRenderer() const override;
    void addRemoteVideoRenderer(VideoRenderer* renderer) override;
    void removeRemoteVideoRenderer(VideoRenderer* renderer) override;
    void removeLocalVideoRenderer(VideoRenderer* renderer) override;
    void setRemoteAudioPCMBufferDelegate(WebRTCClientRemoteAudioCallDelegate* delegate) override;
    QCoro::Task<std::optional<uint64_t>> receivedPackets() override;

    void switchCamera(const CaptureDevice& device, CaptureCompletion completion) override;

    const QString& mediaStreamID() const;
    // The two hooks, "Capture PostProcessing" and "Render PreProcessing".
    const std::shared_ptr<WebRTCAudioCustomProcessingDelegate>& capturePostProcessing() const;
    const std::shared_ptr<WebRTCAudioCustomProcessingDelegate>& renderPreProcessing() const;
    // Whether the connection was closed.
    bool isClosed() const;
    // Names of local audio senders currently enabled (for checks).
    std::vector<bool> localAudioTrackStates() const;

    struct Impl;

private:
    // Parses and applies one side's description; the side's flag follows the outcome.
    QCoro::Task<> applyDescription(signalling::SessionDescription description, bool remote);

    std::shared_ptr<Impl> d;
};

// Debug texts of the stack's state values, "Unknown" outside each list.
const char* signalingStateText(int value);
const char* iceConnectionStateText(int value);
const char* iceGatheringStateText(int value);

} // namespace kalvo
