/*
 * Stands in for the peer connection in tests of the call code, so that a call can go through
 * negotiation, capture and cleanup with no media stack. A test hands the function from the
 * factory's make() to the code under test, which creates its clients through it. The test then
 * reaches the newest client through last, sets its failure switches, reads what it recorded and
 * calls report() to move the ICE state. Negotiation is requested from inside the client's
 * constructor, so the delegate has to be ready before a client is made.
 */
#pragma once

#include "KalvoCompanion/calls/WebRTCClient.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>
#include <vector>

namespace kalvo::calls_test {

// A peer connection without media: descriptions are texts naming the stream, every step
// succeeds unless told otherwise, and the test drives the ICE state through the delegate.
class FakeWebRTCClient : public WebRTCClient {
public:
    // The delegate is called while the object is still being constructed: the factory's last
    // doesn't point to this client yet, and failOffer is still false because the factory sets it
    // afterwards. The delegate is not owned and must be alive whenever report() is called.
    FakeWebRTCClient(QString mediaStreamID, WebRTCClientDelegate* delegate)
        : mediaStreamID(std::move(mediaStreamID))
        , delegate(delegate)
    {
        // A real client asks for negotiation before its construction ends.
        delegate->webRTCClientShouldNegotiate(this);
    }
    bool hasLocalSDP() const override { return localSDP; }
    bool hasRemoteSDP() const override { return remoteSDP; }
    QCoro::Task<signalling::SessionDescription> offer() override
    {
        // This is a coroutine, so the exception is kept in the task and reaches the caller when it
        // awaits, not at the call itself.
        if (failOffer)
            throw FailureError(Failure::unableToGenerateOfferSDP);
        co_return signalling::SessionDescription { signalling::SessionDescription::Type::offer,
            "offer " + mediaStreamID };
    }
    QCoro::Task<signalling::SessionDescription> answer() override
    {
        co_return signalling::SessionDescription { signalling::SessionDescription::Type::answer,
            "answer " + mediaStreamID };
    }
    QCoro::Task<> setLocalSDP(signalling::SessionDescription) override
    {
        localSDP = true;
        co_return;
    }
    QCoro::Task<> setRemoteSDP(signalling::SessionDescription description) override
    {
        // A failing call still records its description below, but it turns remoteSDP false even if
        // an earlier description had set it.
        remoteSDP = !failRemoteSDP;
        remoteDescriptions.push_back(description);
        if (failRemoteSDP)
            throw FailureError(Failure::unableToGenerateAnswerSDP);
        co_return;
    }
    QCoro::Task<> addIceCandidate(signalling::IceCandidate candidate) override
    {
        candidates.push_back(candidate);
        co_return;
    }
    QCoro::Task<> cleanup() override
    {
        ++cleanups;
        if (failCleanup)
            throw FailureError(Failure::unableToCreatePeerConnection);
        co_return;
    }
    void startCaptureLocalVideo(
        VideoRenderer* renderer, std::optional<CaptureDevice> device, CaptureCompletion completion) override
    {
        captureStarts.push_back(device);
        (void)renderer;
        if (completion)
            completion(captureError);
    }
    VideoRenderer* videoRenderer() const override { return renderer; }
    bool hasCameraCapturer() const override { return hasCapturer; }
    void stopCapture(std::function<void()> completion) override
    {
        ++captureStops;
        // A camera that takes its time to stop: the test finishes it with heldStop.
        if (holdsStops) {
            // The stop is already counted, though its caller hasn't heard back. One completion is
            // held at a time, so a second held stop replaces the first.
            heldStop = std::move(completion);
            return;
        }
        if (completion)
            completion();
    }
    void setRemoteAudioPCMBufferDelegate(WebRTCClientRemoteAudioCallDelegate* delegate) override
    {
        remoteAudioDelegate = delegate;
    }
    void setLocalAudioEnabled(bool) override { }
    // Unknown unless the test sets a count; `packetsGrow` adds to it at every question.
    QCoro::Task<std::optional<uint64_t>> receivedPackets() override
    {
        // The count grows before it is returned: set to 100, it reads 150 at the first question
        // and 200 at the second. Without a count nothing grows and the answer stays empty.
        if (packets && packetsGrow)
            *packets += 50;
        co_return packets;
    }

    // Reports an ICE connection state as the stack would.
    void report(IceConnectionState state) { delegate->webRTCClientDidChangeIceConnectionState(this, state); }

    QString mediaStreamID;
    WebRTCClientDelegate* delegate;
    bool localSDP = false;
    bool remoteSDP = false;
    bool failRemoteSDP = false;
    bool failOffer = false;
    bool failCleanup = false;
    int cleanups = 0;
    VideoRenderer* renderer = nullptr;
    bool hasCapturer = true;
    std::exception_ptr captureError;
    std::vector<std::optional<CaptureDevice>> captureStarts;
    int captureStops = 0;
    bool holdsStops = false;
    std::function<void()> heldStop;
    WebRTCClientRemoteAudioCallDelegate* remoteAudioDelegate = nullptr;
    std::vector<signalling::SessionDescription> remoteDescriptions;
    std::vector<signalling::IceCandidate> candidates;
    std::optional<uint64_t> packets;
    bool packetsGrow = false;
};

// Makes fake clients and keeps track of the last one.
struct FakeWebRTCClientFactory {
    std::shared_ptr<FakeWebRTCClient> last;
    int made = 0;
    bool refuse = false;
    bool failOffers = false;

    // The returned function keeps a pointer to this factory, so the factory must neither move nor
    // be destroyed while the function is in use.
    WebRTCClientFactory make()
    {
        return [this](const std::vector<WebRTCClient::IceServer>&, const QString& mediaStreamID,
                   WebRTCClientDelegate* delegate) -> std::shared_ptr<WebRTCClient> {
            // A refusal changes neither made nor last, so last still points to the client made
            // before it, if there was one.
            if (refuse)
                throw WebRTCClient::FailureError(WebRTCClient::Failure::unableToCreatePeerConnection);
            ++made;
            // Sharing ownership keeps the client readable after the code under test has let go of
            // it, for instance to check cleanups.
            last = std::make_shared<FakeWebRTCClient>(mediaStreamID, delegate);
            last->failOffer = failOffers;
            return last;
        };
    }
};

} // namespace kalvo::calls_test
